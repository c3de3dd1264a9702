#include "shell/application.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

#include "base/exit_deadline.hpp"
#include "log/log.hpp"
#include "shell/dispatch.hpp"
#include "shell/termination_signals.hpp"
#include "shell/webview_window.hpp"

namespace velmor::shell {
namespace {

// Running on its own: no bus name. Command lines are always ours to handle, so
// that GApplication never takes arguments for files it cannot open.
constexpr auto kAloneFlags =
    static_cast<GApplicationFlags>(G_APPLICATION_NON_UNIQUE | G_APPLICATION_HANDLES_COMMAND_LINE);

std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

void set_default_icon(const context::WindowIcon& icon) {
  if (icon.rgba.size() != static_cast<std::size_t>(context::WindowIcon::kSize * context::WindowIcon::kSize * 4)) return;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, context::WindowIcon::kSize,
                                                context::WindowIcon::kSize, context::WindowIcon::kSize * 4);
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

// Whether the bus name has an owner now; false when the bus does not say
// within the hand-over bound (which ends the process first).
bool name_has_owner(GDBusConnection* bus, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(std::chrono::milliseconds(Application::kHandOverBound).count()), nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

}  // namespace

std::vector<std::filesystem::path> resource_dir_candidates(const std::filesystem::path& executable,
                                                           std::optional<std::string> appdir,
                                                           std::string_view product_name) {
  std::vector<std::filesystem::path> out;
  if (appdir && !appdir->empty()) out.push_back(std::filesystem::path(*appdir) / "usr" / "lib" / product_name);
  if (!executable.empty()) out.push_back(executable.parent_path().parent_path() / "lib" / product_name);
  std::filesystem::path system_wide = std::filesystem::path("/usr/lib") / product_name;
  if (std::find(out.begin(), out.end(), system_wide) == out.end()) out.push_back(system_wide);
  return out;
}

Result<std::unique_ptr<Application>> Application::Builder::build(context::AppContext context) && {
  mark_main_thread();
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  if (!dialogs_) dialogs_ = std::make_shared<GtkDialogs>();
  std::unique_ptr<Application> app(new Application(std::move(*this), std::move(context)));
  set_default_icon(app->context_.default_window_icon);
  for (auto& plugin : plugins_) {
    if (plugin.init) {
      if (auto status = plugin.init(*app); !status) {
        return fail(fmt::format("plugin {} failed to initialise: {}", plugin.name, status.error().text()));
      }
    }
    app->plugin_names_.push_back(plugin.name);
  }
  return app;
}

Application::Application(Builder&& builder, context::AppContext context)
    : managed_(std::move(builder.managed_)),
      setup_(std::move(builder.setup_)),
      dialogs_(std::move(builder.dialogs_)),
      commands_(std::move(builder.commands_)),
      context_(std::move(context)) {
  // No application id until the single-instance guard claims one: the id is
  // also the bus name that makes a second launch find this process.
  gtk_app_ = gtk_application_new(nullptr, kAloneFlags);
}

Status Application::claim_single_instance(SecondLaunchHandler handler, std::vector<std::string> launch_args) {
  second_launch_handler_ = std::move(handler);
  launch_args_ = std::move(launch_args);
  const std::string& id = context_.config.identifier;
  if (!g_application_id_is_valid(id.c_str())) {
    log::warn(log::kApp, "Running without the single-instance guard: the identifier is no valid bus name",
              {log::field("identifier", id)});
    return {};
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    log::warn(log::kApp, "No session bus; running as a single process without the single-instance guard",
              {log::display("error", error != nullptr ? error->message : "unknown")});
    g_clear_error(&error);
    return {};
  }
  // Registering asks a running instance for its actions, and a second launch
  // then waits for it to handle the command line, both without a time-out: a
  // stopped or hung instance would hold this process for good. Registering
  // is also how a first instance claims its name; a bus that hangs then is no
  // running instance, and the text says only what hung until the name is
  // known to be taken.
  hand_over_bound_ = std::make_unique<ExitDeadline>(
      kHandOverBound, fmt::format("{} got no answer from the session bus within {} seconds; giving up.",
                                  context_.config.product_name, kHandOverBound.count()));
  const bool taken = name_has_owner(bus, id);
  g_object_unref(bus);
  if (taken) start_hand_over_bound();
  GApplication* gapp = G_APPLICATION(gtk_app_);
  g_application_set_application_id(gapp, id.c_str());
  g_application_set_flags(gapp, G_APPLICATION_HANDLES_COMMAND_LINE);
  if (!g_application_register(gapp, nullptr, &error)) {
    log::warn(log::kApp, "Could not claim the single-instance bus name; running as a single process",
              {log::display("error", error != nullptr ? error->message : "unknown")});
    g_clear_error(&error);
    g_application_set_application_id(gapp, nullptr);
    g_application_set_flags(gapp, kAloneFlags);
    hand_over_bound_.reset();
    return {};
  }
  second_launch_ = g_application_get_is_remote(gapp);
  if (second_launch_) {
    log::info(log::kApp, "Another instance is running; handing this launch over to it");
    // Taken between the question and the claim.
    if (!taken) start_hand_over_bound();
  } else {
    hand_over_bound_.reset();
  }
  return {};
}

void Application::start_hand_over_bound() {
  hand_over_bound_ = std::make_unique<ExitDeadline>(
      kHandOverBound, fmt::format("{} is already running but did not answer within {} seconds; giving up.",
                                  context_.config.product_name, kHandOverBound.count()));
}

Application::~Application() {
  windows_.clear();
  if (gtk_app_) g_object_unref(gtk_app_);
}

int Application::run(std::function<void(Application&, RunEvent)> on_event) {
  std::vector<char*> argv;
  for (auto& arg : launch_args_) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv.size() - 1);
  // A second launch sends its command line to the running instance, waits for
  // its answer and ends; it never gets to the set-up hook.
  if (second_launch_) {
    const int status = g_application_run(G_APPLICATION(gtk_app_), argc, argv.data());
    hand_over_bound_.reset();
    end_main_loop(nullptr);
    return status;
  }

  on_event_ = std::move(on_event);
  g_signal_connect(gtk_app_, "command-line",
                   G_CALLBACK(+[](GApplication* gapp, GApplicationCommandLine* line, gpointer data) -> gint {
                     auto* self = static_cast<Application*>(data);
                     // Our own command line starts the program; another
                     // process's is a second launch handed over to us.
                     if (!g_application_command_line_get_is_remote(line)) {
                       g_application_activate(gapp);
                       return 0;
                     }
                     int count = 0;
                     gchar** args = g_application_command_line_get_arguments(line, &count);
                     std::vector<std::string> received(args, args + count);
                     g_strfreev(args);
                     const gchar* cwd = g_application_command_line_get_cwd(line);
                     if (self->second_launch_handler_) self->second_launch_handler_(*self, received, cwd ? cwd : "");
                     return 0;
                   }),
                   this);
  g_signal_connect(gtk_app_, "activate", G_CALLBACK(+[](GApplication* gapp, gpointer data) {
                     auto* self = static_cast<Application*>(data);
                     // The program lives in the tray and its side panel; it
                     // keeps running while no window is open.
                     g_application_hold(gapp);
                     if (self->setup_) self->setup_(*self);
                     // Only now is the loop free to take a signal: the set-up
                     // hook may wait on desktop tools, and until here the
                     // signal thread ends the process itself. The callback
                     // decides how to end (it stops the relay first);
                     // without one the loop ends at once. A closed terminal
                     // (SIGHUP) ends the program the same graceful way.
                     self->signals_ = std::make_unique<TerminationSignalWatch>([self](int) {
                       if (self->on_event_) {
                         self->on_event_(*self, RunEvent::ExitRequested);
                       } else {
                         self->exit(0);
                       }
                     });
                     if (self->on_event_) self->on_event_(*self, RunEvent::Ready);
                   }),
                   this);
  g_application_run(G_APPLICATION(gtk_app_), argc, argv.data());
  // The windows' last changes and the caller's final write of them follow;
  // both are bounded, and a signal now would lose the last placement: the
  // signals are held. Work that threads hand over from now on would never
  // run: it is dropped.
  end_main_loop(signals_.get());
  if (on_event_) on_event_(*this, RunEvent::Exit);
  // The windows go with the loop, so that their web processes end with the
  // program; the application object itself may outlive this call.
  windows_.clear();
  std::lock_guard lock(exit_mutex_);
  return exit_status_;
}

void Application::exit(int status) {
  {
    std::lock_guard lock(exit_mutex_);
    exit_status_ = status;
  }
  post([this] { g_application_quit(G_APPLICATION(gtk_app_)); });
}

void Application::release_signals() {
  signals_.reset();
  release_termination_signals();
}

WebviewWindow* Application::webview_window(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void Application::adopt_window(std::unique_ptr<WebviewWindow> window) {
  std::string label = window->label();
  windows_[label] = std::move(window);
}

void Application::forget_window(const std::string& label) { windows_.erase(label); }

Result<std::filesystem::path> Application::resource_dir() const {
  const char* appdir = std::getenv("APPDIR");
  for (const auto& candidate :
       resource_dir_candidates(executable_path(), appdir ? std::optional<std::string>(appdir) : std::nullopt,
                               context_.package.name)) {
    std::error_code ec;
    if (std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return fail("unknown path");
}

std::filesystem::path Application::app_local_data_dir() const {
  return std::filesystem::path(g_get_user_data_dir()) / context_.config.identifier;
}

}  // namespace velmor::shell
