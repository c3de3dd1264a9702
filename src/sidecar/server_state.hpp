// The host's picture of the relay: what it last reported about itself, its
// ports and session secret, and what the tray's poll learnt. One record in the
// process, behind the AppState's plain mutex; the tray menu is built from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/messages.hpp"

namespace velmor {

// A browser extension connected to the relay, as its /api/browsers lists it.
struct ConnectedBrowser {
  std::string id;
  std::string type;
  std::string name;
  bool is_active = false;
  std::uint32_t tab_count = 0;
  bool operator==(const ConnectedBrowser&) const = default;
};

struct ServerState {
  explicit ServerState(std::uint16_t config_port) : port(config_port) {}

  std::optional<std::string> cert_fingerprint;
  // Held as SessionSecret so that logging the record can never show it.
  std::optional<ipc::SessionSecret> relay_session_secret;
  std::optional<std::string> extension_build;
  std::optional<std::string> ui_assets_version;
  std::optional<std::string> agent_bundle_version;
  std::optional<std::string> local_session_tier;
  std::vector<ConnectedBrowser> browsers;
  std::uint64_t last_sync_timestamp = 0;  // milliseconds since the Unix epoch; 0 = never
  std::uint64_t storage_bytes = 0;
  std::optional<std::uint16_t> https_port;
  std::uint32_t client_count = 0;
  std::uint32_t threads_count = 0;
  std::uint32_t skills_count = 0;
  std::uint32_t attachments_count = 0;
  std::uint32_t storage_threads = 0;
  std::uint32_t storage_attachments = 0;
  std::uint32_t storage_skills = 0;
  std::uint16_t port;
  bool running = false;
  bool extension_connected = false;
  bool https_enabled = false;
  bool has_settings = false;
  bool has_ui_assets = false;
  bool has_agent_bundle = false;

  // Folds READY, STATUS, SYNC_STATUS and STOPPED in; every other event leaves
  // the record as it is. True when a field the tray shows changed (a new
  // session secret alone is no such change).
  bool apply_event(const ipc::IpcEvent& event);

  // Takes the poll's list of connected browsers; true when it differs from the
  // stored one in length, order or any field.
  bool apply_browsers(std::vector<ConnectedBrowser> latest);
};

}  // namespace velmor
