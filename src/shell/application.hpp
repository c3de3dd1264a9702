// The desktop shell: a GTK application that owns the main loop, the managed
// state slots, the plugins, the windows by label and the dialogs. It is built
// in two steps, as the program starts: a Builder collects managed state,
// plugins and the set-up hook; build() combines it with the compiled context.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "base/result.hpp"
#include "context/app_context.hpp"
#include "shell/deep_link.hpp"
#include "shell/dialogs.hpp"
#include "shell/page_bridge.hpp"

typedef struct _GtkApplication GtkApplication;

namespace velmor {
class ExitDeadline;
}

namespace velmor::shell {

class Application;
class TerminationSignalWatch;
class WebviewWindow;

// Run events reported to the callback given to run().
enum class RunEvent { Ready, Resumed, ExitRequested, Exit };

// Receives a second launch of the program on the running instance's main
// thread: that process's arguments (program name first) and working directory.
using SecondLaunchHandler =
    std::function<void(Application&, const std::vector<std::string>& args, const std::string& cwd)>;

struct Plugin {
  std::string name;
  // Runs when the application is built; a failure fails the build.
  std::function<Status(Application&)> init;
};

class Application {
 public:
  class Builder {
   public:
    template <class T>
    Builder& manage(std::shared_ptr<T> state) {
      managed_[std::type_index(typeid(T))] = std::move(state);
      return *this;
    }
    Builder& plugin(Plugin plugin) {
      plugins_.push_back(std::move(plugin));
      return *this;
    }
    Builder& setup(std::function<void(Application&)> hook) {
      setup_ = std::move(hook);
      return *this;
    }
    // The handler of the page commands that the access table lets through.
    Builder& commands(CommandHandler handler) {
      commands_ = std::move(handler);
      return *this;
    }
    Builder& dialogs(std::shared_ptr<Dialogs> dialogs) {
      dialogs_ = std::move(dialogs);
      return *this;
    }
    // Initialises GTK and the plugins in the order they were added.
    Result<std::unique_ptr<Application>> build(context::AppContext context) &&;

   private:
    friend class Application;
class WebviewWindow;
    std::map<std::type_index, std::shared_ptr<void>> managed_;
    std::vector<Plugin> plugins_;
    std::function<void(Application&)> setup_;
    std::shared_ptr<Dialogs> dialogs_;
    CommandHandler commands_;
  };

  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the main loop until exit(); the set-up hook runs first, on the main
  // thread, when the loop is ready. Returns the exit status.
  // Signals that come once the loop has ended are held (logged, ignored)
  // until release_signals(): what the caller saves last must not be cut
  // short by a signal.
  int run(std::function<void(Application&, RunEvent)> on_event);
  // Gives the signals back for good: the next one ends the process at once,
  // with a fixed line on standard error (release_termination_signals).
  void release_signals();
  // Ends the main loop with `status`. Callable from any thread.
  void exit(int status);

  template <class T>
  std::shared_ptr<T> state() const {
    auto it = managed_.find(std::type_index(typeid(T)));
    return it == managed_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  const context::AppContext& context() const { return context_; }
  Dialogs& dialogs() { return *dialogs_; }
  const std::vector<std::string>& plugin_names() const { return plugin_names_; }
  const CommandHandler& command_handler() const { return commands_; }
  // Links of the program's scheme opened with the program.
  DeepLinks& deep_links() { return deep_links_; }

  // Makes this process the user's one instance on the session bus, or finds
  // the running one: then run() only hands `launch_args` over to it and
  // returns its answer. Without a session bus the process runs on its own and
  // says so in the log. Called while the application is built. A running
  // instance that does not take the launch over within kHandOverBound (it is
  // stopped or hung) ends this process with one line on standard error and
  // status 1; so does a bus that does not answer before the name is known
  // to be taken, with a line that blames the bus only.
  static constexpr std::chrono::seconds kHandOverBound{20};
  Status claim_single_instance(SecondLaunchHandler handler, std::vector<std::string> launch_args);
  bool is_second_launch() const { return second_launch_; }

  // Webview windows by label; main thread only. The application owns them.
  WebviewWindow* webview_window(const std::string& label) const;
  void adopt_window(std::unique_ptr<WebviewWindow> window);
  void forget_window(const std::string& label);
  GtkApplication* gtk_application() const { return gtk_app_; }

  // The packaged resource directory ("lib/Velmor Desktop" inside the AppImage,
  // beside the executable's directory, or system-wide), or an error when the
  // program runs unpackaged.
  Result<std::filesystem::path> resource_dir() const;
  // The per-user application data directory named after the identifier.
  std::filesystem::path app_local_data_dir() const;

 private:
  Application(Builder&& builder, context::AppContext context);
  // The bound on a hand-over to a running instance, from now on.
  void start_hand_over_bound();

  std::map<std::type_index, std::shared_ptr<void>> managed_;
  std::function<void(Application&)> setup_;
  std::shared_ptr<Dialogs> dialogs_;
  std::vector<std::string> plugin_names_;
  CommandHandler commands_;
  context::AppContext context_;
  GtkApplication* gtk_app_ = nullptr;
  std::function<void(Application&, RunEvent)> on_event_;
  std::map<std::string, std::unique_ptr<WebviewWindow>> windows_;
  std::mutex exit_mutex_;
  int exit_status_ = 0;
  DeepLinks deep_links_;
  SecondLaunchHandler second_launch_handler_;
  std::vector<std::string> launch_args_;
  bool second_launch_ = false;
  // Runs from asking the bus until a first instance has its name, or from
  // finding the name taken until the running instance answered.
  std::unique_ptr<ExitDeadline> hand_over_bound_;
  // From the end of the set-up hook until release_signals(); held from the
  // end of the main loop on.
  std::unique_ptr<TerminationSignalWatch> signals_;
};

// Where packaged resources live, given the environment; pure, for tests.
std::vector<std::filesystem::path> resource_dir_candidates(const std::filesystem::path& executable,
                                                           std::optional<std::string> appdir,
                                                           std::string_view product_name);

}  // namespace velmor::shell
