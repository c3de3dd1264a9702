/*
 * Folds the relay's events and the tray poll's browser list into the one ServerState record. Each
 * call answers whether a field the tray shows changed.
 */
#include "sidecar/server_state.hpp"

#include <utility>

namespace velmor {
namespace {

// Assigns and answers whether the value differed.
template <class T, class U>
bool assign(T& field, U&& value) {
  // Compares before assigning, so an unchanged value is neither rewritten nor reported as a
  // change.
  if (field == value) return false;
  field = std::forward<U>(value);
  return true;
}

}  // namespace

bool ServerState::apply_event(const ipc::IpcEvent& event) {
  using E = ipc::IpcEvent;
  if (const auto* ready = event.get_if<E::Ready>()) {
    // Worked out before the assignments below. The secret is not part of it, so a READY that only
    // brings a new secret answers false.
    bool changed = !running || port != ready->port || https_port != ready->https_port;
    running = true;
    port = ready->port;
    https_port = ready->https_port;
    // A READY without a secret keeps the one the relay gave before.
    if (ready->relay_session_secret) relay_session_secret = ready->relay_session_secret;
    return changed;
  }
  if (const auto* status = event.get_if<E::Status>()) {
    // Every field is assigned: `|` rather than `||` so none is skipped.
    return assign(running, status->is_running) | assign(extension_connected, status->extension_connected) |
           assign(client_count, status->client_count) | assign(https_enabled, status->https_enabled) |
           assign(https_port, status->https_port) | assign(cert_fingerprint, status->cert_fingerprint);
  }
  if (const auto* sync = event.get_if<E::SyncStatus>()) {
    return assign(extension_build, sync->extension_build) |
           assign(last_sync_timestamp, sync->last_sync_timestamp) | assign(threads_count, sync->threads_count) |
           assign(skills_count, sync->skills_count) | assign(attachments_count, sync->attachments_count) |
           assign(has_settings, sync->has_settings) | assign(has_ui_assets, sync->has_ui_assets) |
           assign(has_agent_bundle, sync->has_agent_bundle) | assign(ui_assets_version, sync->ui_assets_version) |
           assign(agent_bundle_version, sync->agent_bundle_version);
  }
  // std::exchange answers the old flag. It is true only when a STOPPED ends a run the record knew
  // of, and a second STOPPED answers false.
  if (event.is<E::Stopped>()) return std::exchange(running, false);
  return false;
}

// Whole-vector equality, so the same browsers in a new order count as a change.
bool ServerState::apply_browsers(std::vector<ConnectedBrowser> latest) {
  if (latest == browsers) return false;
  browsers = std::move(latest);
  return true;
}

}  // namespace velmor
