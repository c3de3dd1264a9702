/*
 * Puts text on the desktop clipboard by running the GTK calls on the main thread through invoke(),
 * waiting at most five seconds for the main loop to start them.
 */
#include "shell/clipboard.hpp"

#include <gtk/gtk.h>

#include "shell/dispatch.hpp"

namespace velmor::shell {

Status set_clipboard_text(std::string text) {
  // The text is moved into the closure, so the main thread uses its own copy and not the caller's.
  auto done = invoke(
      [text = std::move(text)]() -> Status {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return fail("no display to reach the clipboard on");
        GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
        if (clipboard == nullptr) return fail("no display to reach the clipboard on");
        // GTK keeps the text and serves it to whoever asks; nothing waits here.
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        return {};
      },
      std::chrono::seconds(5));
  // An empty optional means the main loop did not start the work in time.
  if (!done) return fail("the main loop did not answer in time");
  return *done;
}

}  // namespace velmor::shell
