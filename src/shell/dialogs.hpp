// Message dialogs. Text from outside (the relay, files, pages) is always shown
// as plain text, never as markup or a format string.
#pragma once

#include <future>
#include <string>

namespace velmor::shell {

enum class DialogKind { Info, Warning, Error };

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows a dialog with one OK button and returns at once; nothing waits for
  // it to close. Callable from any thread.
  virtual void message(DialogKind kind, std::string title, std::string text) = 0;
  // Two buttons; the future becomes true for `accept_label`, false for
  // `reject_label` or when the dialog is closed another way.
  virtual std::future<bool> ask(std::string title, std::string text, std::string accept_label,
                                std::string reject_label) = 0;
};

// Dialogs as GTK message dialogs on the main thread.
class GtkDialogs final : public Dialogs {
 public:
  void message(DialogKind kind, std::string title, std::string text) override;
  std::future<bool> ask(std::string title, std::string text, std::string accept_label,
                        std::string reject_label) override;
};

}  // namespace velmor::shell
