// The relay's share of the application state, and what the relay's loops need
// of the rest of the desktop. The supervision loop, the event loop and the
// user-initiated restarts live in this module; they reach windows, dialogs and
// the tray only through RelayHooks, so that they run the same under test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/messages.hpp"
#include "sidecar/server_manager.hpp"
#include "sidecar/server_state.hpp"

namespace velmor::sidecar {

struct RelayShared {
  RelayShared(SidecarConfig config, ServerManagerOptions options)
      : manager(config, std::move(options)), state(config.port) {}
  virtual ~RelayShared() = default;

  // Held across the manager's bounded waits; never taken on the main thread.
  std::mutex manager_mutex;
  ServerManager manager;
  // Held for one copy or one update only.
  std::mutex state_mutex;
  ServerState state;
  // Set by quit, restart and use-the-installed-version before they stop the
  // relay, so that the supervision loop does not start it again.
  std::atomic<bool> stop_requested{false};
  // Set by quit and by a termination signal, never cleared: the program is
  // ending, and nothing may start a relay again (a resume withdraws
  // stop_requested, but not this).
  std::atomic<bool> quitting{false};
  // Supervision loops running now: a loop started again must not meet an
  // earlier one that has not yet seen its stop.
  std::atomic<int> supervision_loops{0};
};

struct RelayHooks {
  // Non-blocking message dialogs (one OK button).
  std::function<void(const std::string& title, const std::string& text)> error_dialog;
  std::function<void(const std::string& title, const std::string& text)> info_dialog;
  // Rebuilds the tray menu from ServerState.
  std::function<void()> rebuild_tray;
  // On every READY: finish the side panel's start on the relay port and
  // recover a failed load.
  std::function<void(std::uint16_t port)> sidepanel_ready;
  std::function<void(const ipc::SessionSecret& secret)> deliver_secret;
  std::function<void(const std::string& action)> window_control;
  // Closes every built-in browser tab; returns the ids that were open.
  std::function<std::vector<std::string>()> close_orphan_tabs;
  // The built-in browser's replies to a tab request, to be sent in order; no
  // list for events it does not answer at once (script evaluations too).
  std::function<std::optional<std::vector<ipc::IpcCommand>>(const ipc::IpcEvent& event)> browser_command;
  // Starts a script evaluation in a tab; it sends its own answer later. The
  // request is handed over, script and all, never copied.
  std::function<void(ipc::IpcEvent::BrowserEvalScript&& request)> eval_in_tab;
  // NOTIFY_USER as received; the notification module checks, shows and logs.
  std::function<void(const std::string& title, const std::string& body, const std::optional<std::string>& thread_id)>
      notify_user;
  // A transcription that is not blank, untrimmed; false when it could not be
  // handed to the app's page.
  std::function<bool(const std::string& text, float confidence)> voice_transcription;
};

// The loops' fixed delays, shortened by tests.
struct RelayTiming {
  std::chrono::milliseconds backoff_unit{1000};  // delay = unit * 2^count
  std::chrono::milliseconds status_period{2000};
  std::chrono::milliseconds exit_wait{2000};
  std::chrono::milliseconds respawn_stop_grace{500};
  std::chrono::milliseconds user_stop_timeout{8000};
  std::chrono::milliseconds restart_pause{500};
};

inline constexpr std::uint32_t kMaxRelayFailures = 5;
inline constexpr int kRespawnExitCode = 75;

// Runs one relay's events until its channel closes or it reports STOPPED.
// True when a READY arrived during the run.
bool drive_sidecar_events(const RelayHooks& hooks, EventReceiver events, const std::shared_ptr<RelayShared>& shared,
                          const RelayTiming& timing = {});

// Starts the relay and keeps it alive: respawns on exit code 75, restarts
// crashes after 2^n seconds, gives up after five failures with a dialog, and
// ends when a stop was requested or someone else replaced the relay.
void start_and_supervise(const RelayHooks& hooks, const std::shared_ptr<RelayShared>& shared,
                         const RelayTiming& timing = {});

// After a stop whose purpose fell through (a restart into a new version that
// did not start): waits, bounded, for the stopped relay's supervision loop
// to end, withdraws the stop request and supervises a new relay as
// start_and_supervise does, in this task. Starts nothing when the program is
// quitting meanwhile or a user restart already runs a relay.
void resume_supervision(const RelayHooks& hooks, const std::shared_ptr<RelayShared>& shared,
                        const RelayTiming& timing = {});

// Stops the relay, runs `after_stop` with the relay data directory, starts a
// new relay and drives its events in this task. Not supervised afterwards.
void restart_sidecar(const RelayHooks& hooks, const std::shared_ptr<RelayShared>& shared,
                     std::function<void(const std::filesystem::path& data_dir)> after_stop,
                     const RelayTiming& timing = {});

// Queues one command for the relay, without the manager lock and without a
// wait; a failure the manager does not say itself is logged.
void send_to_sidecar(RelayShared& shared, ipc::IpcCommand command);

// The relay's ports: the HTTP port and, once known, the HTTPS port.
std::vector<std::uint16_t> relay_ports(RelayShared& shared);

// The session secret of the latest READY that carried one.
std::optional<ipc::SessionSecret> relay_session_secret(RelayShared& shared);

// STATUS and SYNC_STATUS at TRACE ("Sidecar poll reply"), the rest at INFO.
void log_sidecar_event(const ipc::IpcEvent& event);

}  // namespace velmor::sidecar

namespace velmor::sidecar {

// Shows what "use the installed version" abandoned (an error dialog when it
// could not be carried out).
void show_installed_version_result(const RelayHooks& hooks, const sidecar_overlay::InstalledVersionChoice& choice);

// restart_sidecar with a step that condemns the current over-the-air relay
// publish and quarantines the current interface version before the start.
void use_installed_version_now(const RelayHooks& hooks, const std::shared_ptr<RelayShared>& shared,
                               const RelayTiming& timing = {});

}  // namespace velmor::sidecar
