#include <cctype>
#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/unicode_trim.hpp"
#include "log/log.hpp"
#include "overlay/quarantine.hpp"
#include "sidecar/log_shape.hpp"
#include "sidecar/relay_runtime.hpp"
#include "sidecar/server_errors.hpp"

namespace velmor::sidecar {
namespace {

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Asks the relay for its status every period while one run lasts. A busy
// manager (a start backing off, a stop waiting) skips the tick instead of
// queueing behind it; the requests themselves never wait (they queue for the
// relay like every command).
std::jthread start_status_task(std::shared_ptr<RelayShared> shared, std::chrono::milliseconds period) {
  return std::jthread([shared = std::move(shared), period](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    while (true) {
      {
        std::unique_lock lock(mutex);
        if (wake.wait_for(lock, stop, period, [] { return false; }); stop.stop_requested()) return;
      }
      std::unique_lock manager(shared->manager_mutex, std::try_to_lock);
      if (!manager.owns_lock()) continue;
      (void)shared->manager.send(ipc::IpcCommand::GetStatus{});
      (void)shared->manager.send(ipc::IpcCommand::GetSyncStatus{});
    }
  });
}

void show_relay_error(const RelayHooks& hooks, const std::string& raw) {
  const std::string text = format_server_error_message(raw);
  if (!last_error_dialog_at::LAST().try_claim(wall_clock_ms())) {
    log::warn(log::kApp, fmt::format("Suppressing server-error dialog (one per cooldown window): {}",
                                     log::clip(raw, ipc::shape_for_log::kMaxLoggedBytes)));
    return;
  }
  if (hooks.error_dialog) hooks.error_dialog(server_error_title(), text);
}

// Blank dictation is dropped without a word; other text reaches the app's
// page only when dictation started in our window, and is lost otherwise.
void deliver_transcription(const RelayHooks& hooks, const ipc::IpcEvent::VoiceTranscription& voice) {
  if (trim_unicode_white_space(voice.text).empty()) return;
  if (hooks.voice_transcription && hooks.voice_transcription(voice.text, voice.confidence)) return;
  log::error(log::kApp, "Voice dictation: could not deliver the transcription");
}

// Tab requests are answered at once, one reply after the other, each sent
// before the next event is looked at. False when the browser has no answer.
bool answer_browser_request(const RelayHooks& hooks, RelayShared& shared, const ipc::IpcEvent& event) {
  if (!hooks.browser_command) return false;
  auto replies = hooks.browser_command(event);
  if (!replies) return false;
  for (auto& reply : *replies) send_to_sidecar(shared, std::move(reply));
  return true;
}

// An event with a field past its bound is not acted on: one WARN, and the
// built-in browser's answer when it was a tab request (its other fields
// are there to name the request).
void refuse_oversized(const RelayHooks& hooks, RelayShared& shared, const ipc::IpcEvent& event) {
  std::string text = ipc::oversized_text(*event.oversized);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  log::warn(log::kApp, fmt::format("Refused a {} event from the sidecar: {}", ipc::event_tag(event), text));
  (void)answer_browser_request(hooks, shared, event);
}

// What the loop itself does with an event, by kind. Tab scripts,
// notifications and voice text are carried out by their own modules through
// the hooks. A script is moved on: it can be megabytes.
void act_on_event(const RelayHooks& hooks, ipc::IpcEvent& event) {
  if (const auto* error = event.get_if<ipc::IpcEvent::Error>()) {
    show_relay_error(hooks, error->error);
  } else if (const auto* control = event.get_if<ipc::IpcEvent::WindowControl>()) {
    if (hooks.window_control) hooks.window_control(control->action);
  } else if (auto* eval = std::get_if<ipc::IpcEvent::BrowserEvalScript>(&event.value)) {
    if (hooks.eval_in_tab) hooks.eval_in_tab(std::move(*eval));
  } else if (const auto* notify = event.get_if<ipc::IpcEvent::NotifyUser>()) {
    if (hooks.notify_user) hooks.notify_user(notify->title, notify->body, notify->thread_id);
  } else if (const auto* voice = event.get_if<ipc::IpcEvent::VoiceTranscription>()) {
    deliver_transcription(hooks, *voice);
  }
}

// Events carry relay text of any length (an error, a page script): the line
// stays bounded, and so does the cost of rendering it.
std::string event_for_log(const ipc::IpcEvent& event) {
  constexpr std::size_t kMax = ipc::shape_for_log::kMaxLoggedBytes;
  return log::clip(ipc::debug(event, kMax), kMax);
}

}  // namespace

void log_sidecar_event(const ipc::IpcEvent& event) {
  if (event.is<ipc::IpcEvent::Status>() || event.is<ipc::IpcEvent::SyncStatus>()) {
    if (log::enabled(log::Level::Trace, log::kApp)) {
      log::trace(log::kApp, "Sidecar poll reply",
                 {log::display("event", event_for_log(event))});
    }
    return;
  }
  log::info(log::kApp, "Sidecar event",
            {log::display("event", event_for_log(event))});
}

void send_to_sidecar(RelayShared& shared, ipc::IpcCommand command) {
  // Without the manager lock and without a wait: the command queues for the
  // relay. A drop or a refusal of the stop is said by the manager instead.
  if (auto sent = shared.manager.outbox().send(std::move(command)); !sent && !sent.error().said()) {
    log::error(log::kApp, "Failed to send a built-in browser reply to the sidecar: " + sent.error().text());
  }
}

std::vector<std::uint16_t> relay_ports(RelayShared& shared) {
  std::lock_guard lock(shared.state_mutex);
  std::vector<std::uint16_t> ports{shared.state.port};
  if (shared.state.https_port) ports.push_back(*shared.state.https_port);
  return ports;
}

std::optional<ipc::SessionSecret> relay_session_secret(RelayShared& shared) {
  std::lock_guard lock(shared.state_mutex);
  return shared.state.relay_session_secret;
}

bool drive_sidecar_events(const RelayHooks& hooks, EventReceiver events, const std::shared_ptr<RelayShared>& shared,
                          const RelayTiming& timing) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::seconds ready_timeout{};
  {
    std::lock_guard lock(shared->manager_mutex);
    ready_timeout = shared->manager.config().ready_timeout;
    if (shared->manager.overlay() && shared->manager.started_at()) {
      deadline = *shared->manager.started_at() + ready_timeout;
    }
  }
  bool ready_seen = false;
  bool deadline_fired = false;
  std::jthread status_task = start_status_task(shared, timing.status_period);
  auto finish = [&] {
    status_task.request_stop();
    status_task.join();
    log::info(log::kApp, "Event loop exited");
    return ready_seen;
  };

  while (true) {
    const bool timed = !ready_seen && !deadline_fired && deadline.has_value();
    auto received = events.recv(timed ? deadline : std::nullopt);
    if (!received) {
      if (received.error() == RecvError::Timeout) {
        log::error(log::kApp,
                   fmt::format("Sidecar overlay sent no READY within {} s; killing it (the boot attempt stays counted)",
                               ready_timeout.count()));
        std::lock_guard lock(shared->manager_mutex);
        shared->manager.kill_unready();
        deadline_fired = true;
        continue;
      }
      return finish();
    }
    ipc::IpcEvent& event = *received;
    if (event.oversized) {
      refuse_oversized(hooks, *shared, event);
      continue;
    }
    const auto* ready = event.get_if<ipc::IpcEvent::Ready>();
    if (ready) ready_seen = true;
    log_sidecar_event(event);
    if (!answer_browser_request(hooks, *shared, event)) act_on_event(hooks, event);

    bool changed = false;
    {
      std::lock_guard lock(shared->state_mutex);
      changed = shared->state.apply_event(event);
    }
    if (ready) {
      {
        std::lock_guard lock(shared->manager_mutex);
        if (const auto& overlay = shared->manager.overlay()) {
          sidecar_overlay::record_healthy(shared->manager.config().data_dir, overlay->publish_id);
        }
      }
      std::uint16_t port = 0;
      {
        std::lock_guard lock(shared->state_mutex);
        port = shared->state.port;
      }
      if (hooks.sidepanel_ready) hooks.sidepanel_ready(port);
      if (ready->relay_session_secret && hooks.deliver_secret) hooks.deliver_secret(*ready->relay_session_secret);
    }
    if (changed && hooks.rebuild_tray) hooks.rebuild_tray();
    if (event.is<ipc::IpcEvent::Stopped>()) {
      log::warn(log::kApp, "Sidecar stopped");
      return finish();
    }
  }
}

}  // namespace velmor::sidecar
