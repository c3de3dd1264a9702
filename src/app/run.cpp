#include "app/run.hpp"

#include <glib.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/arguments.hpp"
#include "app/command_dispatch.hpp"
#include "app/second_launch.hpp"
#include "app/setup.hpp"
#include "context/app_context.hpp"
#include "log/desktop_log.hpp"
#include "log/log.hpp"
#include "log/log_directory.hpp"
#include "shell/application.hpp"
#include "shell/plugins.hpp"
#include "shell/termination_signals.hpp"
#include "window/sidepanel_services.hpp"
#include "window/state_writer.hpp"

namespace velmor {
namespace {

constexpr const char* kGstRankVariable = "GST_PLUGIN_FEATURE_RANK";
constexpr const char* kGstRankValue = "pipewiredeviceprovider:NONE,pipewiresrc:NONE,pipewiresink:NONE";
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

[[noreturn]] void abort_start(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

struct ContextJob {
  Result<context::AssetTable> assets;
  std::optional<Result<context::AppContext>> result;
};

// The context is built on a thread of its own with a generous stack, as the
// resolution of the permission tables recurses.
Result<context::AppContext> build_context_on_startup_thread() {
  ContextJob job{context::embedded_assets(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      +[](void* data) -> void* {
        pthread_setname_np(pthread_self(), "velmor-context");
        auto* job = static_cast<ContextJob*>(data);
        // An exception must not cross the thread's edge (that would end in
        // std::terminate): it fails the build like any other error.
        try {
          if (!job->assets) {
            job->result = std::unexpected(job->assets.error());
          } else {
            job->result = context::build_app_context(std::move(*job->assets));
          }
        } catch (const std::exception& e) {
          job->result = fail(e.what());
        } catch (...) {
          job->result = fail("unknown exception");
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) abort_start("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace

std::optional<std::string> gst_rank_override(const char* current) {
  if (current != nullptr && g_utf8_validate(current, -1, nullptr)) return std::nullopt;
  return std::string(kGstRankValue);
}

std::string debug_started_text(const std::filesystem::path& log_dir) {
  return "Log dir: " + log::debug(log_dir) + "\n";
}

int run() {
  // Before anything that could hang (the session bus, the display, the
  // set-up's desktop tools): from here on a termination signal ends the
  // program on every path.
  shell::start_termination_signal_thread();

  // A write into a closed relay pipe must fail with EPIPE, not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  if (auto value = gst_rank_override(std::getenv(kGstRankVariable))) ::setenv(kGstRankVariable, value->c_str(), 1);

  const std::filesystem::path log_dir = log_directory();
  {
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    std::ofstream started(log_dir / "debug-started.txt", std::ios::binary | std::ios::trunc);
    started << debug_started_text(log_dir);
  }

  auto writer = desktop_log::open(log_dir);
  if (!writer) {
    abort_start(fmt::format("cannot open {}: {}", (log_dir / desktop_log::kFileName).string(), writer.error().text()));
  }
  if (auto installed = log::install(std::move(*writer), log::Filter::from_env());
      !installed) {
    abort_start("Unable to install global subscriber: " + installed.error().text());
  }

  const std::vector<std::string> launch_args = process_arguments();
  auto slot = std::make_shared<AppStateSlot>();
  shell::Application::Builder builder;
  builder.manage(slot)
      .manage(std::make_shared<window::SidepanelServices>())
      .plugin(shell::plugins::process())
      .plugin(shell::plugins::updater())
      .plugin(shell::plugins::dialog())
      .plugin(shell::plugins::notification())
      .plugin(shell::plugins::global_shortcut())
      .plugin(shell::plugins::autostart())
      .plugin(shell::plugins::deep_link(launch_args))
      .plugin(shell::plugins::single_instance(on_second_launch, launch_args))
      .commands(dispatch_page_command)
      .setup(run_setup_hook);

  // Built and joined before GTK starts: GTK's type set-up on this thread and
  // the icon decoding of the context build on its own thread can deadlock in
  // GObject's type locks (seen when the two overlapped).
  auto context = build_context_on_startup_thread();
  if (!context) {
    std::fprintf(stderr, "the compiled application context failed during creation: %s\n",
                 context.error().text().c_str());
    std::exit(101);
  }

  auto app = std::move(builder).build(std::move(*context));
  if (!app) abort_start("error while building the application: " + app.error().text());

  const int code = (*app)->run(on_run_event);
  // The side panel's last move or resize reaches its state file, and a write
  // that failed earlier (a full disk) is tried once more; a disk that hangs
  // holds the exit for two seconds at most.
  // Signals stay held until it returns (the shell holds them from the end of
  // the loop on), so that a second Ctrl-C cannot cut the write short.
  (void)window::finish_state_changes(std::chrono::seconds(2));
  (*app)->release_signals();
  // Never destroyed: detached threads (the relay's loops, the tray's status
  // poll, update checks, the power monitor) may still be inside a call that
  // holds the application or its managed state while the process exits.
  (void)app->release();
  return code;
}

}  // namespace velmor
