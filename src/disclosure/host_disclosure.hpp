// The host disclosure: what this native host can do, in one vocabulary that the
// side panel's pages (a frozen page global), every relay process (three
// environment variables) and the over-the-air admission all read.
// It is computed once at start-up and kept in the process-wide slot CURRENT.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace velmor::disclosure {

inline constexpr std::string_view kPlatform = "linux";

// The global under which our desktop webview shell exposes its page API to the
// side panel; disclosed as a global, so the shell must use this same name.
inline constexpr std::string_view kShellPageApiGlobal = "__velmorShell";

struct HostDisclosure {
  std::string platform;
  std::vector<std::string> native;             // "{platform}:{kind}.{name}", ascending byte order, unique
  std::map<std::string, std::string> runtime;  // fact name -> strict version ("webview", "os")

  // Self-running script that defines the frozen, non-enumerable, non-writable
  // window.__VelmorNativeCapabilities; meant to run first in the side panel.
  std::string page_script() const;
  // VELMOR_HOST_PLATFORM, VELMOR_HOST_CAPABILITIES, VELMOR_HOST_VERSIONS, in this order.
  std::vector<std::pair<std::string, std::string>> env_vars() const;

  bool operator==(const HostDisclosure&) const = default;
};

// The sources of the native ids.
struct DisclosureTables {
  std::vector<std::string> commands;        // relay commands the host sends
  std::vector<std::string> permissions;     // resolved permission identifiers of the side panel's capability
  std::vector<std::string> app_commands;    // page-callable commands of the application
  std::vector<std::string> events;          // relay events the host handles
  std::vector<std::string> window_actions;  // WINDOW_CONTROL actions
  std::vector<std::string> callbacks;       // page callbacks the host calls
  std::vector<std::string> globals;         // page globals the host sets or overrides
};

// The static tables for `platform` plus the permissions that the capability
// document reaches through the permission-manifest document.
Result<DisclosureTables> disclosure_tables(std::string_view platform, std::string_view capability_json,
                                           std::string_view manifest_json);

// The sorted, de-duplicated native ids of the tables.
std::vector<std::string> native_ids(std::string_view platform, const DisclosureTables& tables);

// "webview" and "os" for the values present that are strict versions.
std::map<std::string, std::string> runtime_facts(const std::optional<std::string>& webview,
                                                 const std::optional<std::string>& os);

// Runtime facts of this host. `webview_version` is the WebKitGTK version as
// "major.minor.micro" (from webkit_get_*_version), or why it could not be read;
// an unreadable version is logged and left out.
std::map<std::string, std::string> read_runtime_facts(const Result<std::string>& webview_version);

// The disclosure of this host ("linux") over the compiled capability and
// permission-manifest documents. Those documents are part of the build, so an
// error here is a defect of the build: the caller stops the program with it
// ("the compiled capability and ACL manifests resolve: ...").
Result<HostDisclosure> host_disclosure(const Result<std::string>& webview_version, std::string_view capability_json,
                                       std::string_view manifest_json);

// Process-wide slot of this run's disclosure: empty until set_current, then
// fixed for the life of the process.
class CurrentSlot {
 public:
  std::optional<HostDisclosure> get() const;

 private:
  friend void set_current(HostDisclosure disclosure);
  mutable std::mutex mutex_;
  std::optional<HostDisclosure> value_;
};

extern CurrentSlot CURRENT;

// Stores the disclosure in CURRENT when the slot is empty; a later call keeps
// the first value and logs a warning.
void set_current(HostDisclosure disclosure);

}  // namespace velmor::disclosure
