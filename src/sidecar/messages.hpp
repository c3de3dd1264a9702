// The relay protocol's messages: IpcEvent is what the relay writes to its
// standard output, IpcCommand what the host writes to its standard input, one
// JSON object per line with the tag under "type".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chunked_writer.hpp"
#include "base/result.hpp"

namespace velmor::ipc {

// The relay session secret. A type of its own so that no debug rendering or
// log field can show it: its rendering is always "SessionSecret(<redacted>)".
class SessionSecret {
 public:
  SessionSecret() = default;
  explicit SessionSecret(std::string text) : text_(std::move(text)) {}
  // The secret itself, for the few places that hand it on (the side panel).
  const std::string& expose() const noexcept { return text_; }
  bool operator==(const SessionSecret&) const = default;

 private:
  std::string text_;
};

std::string debug(const SessionSecret& secret);

// What the built-in browser can do; the capabilities of BROWSER_REGISTER.
struct BrowserCapabilities {
  bool supports_tab_groups = false;
  bool supports_cdp = false;
  bool supports_standalone_mode = false;
  bool supports_sidebar = false;
  bool has_side_panel = false;
  bool supports_screenshots = false;
  bool supports_scripting = false;
  bool operator==(const BrowserCapabilities&) const = default;
};

struct IpcEvent {
  struct Ready {
    std::uint16_t port = 0;
    std::uint16_t https_port = 0;
    std::optional<std::string> data_dir;
    std::optional<SessionSecret> relay_session_secret;
    bool operator==(const Ready&) const = default;
  };
  struct Status {
    bool is_running = false;
    bool extension_connected = false;
    std::uint32_t client_count = 0;
    bool https_enabled = false;
    std::optional<std::uint16_t> https_port;
    std::optional<std::string> cert_fingerprint;
    bool operator==(const Status&) const = default;
  };
  struct SyncStatus {
    std::optional<std::string> extension_build;
    std::uint64_t last_sync_timestamp = 0;
    std::uint32_t threads_count = 0;
    std::uint32_t skills_count = 0;
    std::uint32_t attachments_count = 0;
    bool has_settings = false;
    bool has_ui_assets = false;
    bool has_agent_bundle = false;
    std::optional<std::string> ui_assets_version;
    std::optional<std::string> agent_bundle_version;
    bool operator==(const SyncStatus&) const = default;
  };
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };
  struct Error {
    std::string error;
    bool operator==(const Error&) const = default;
  };
  struct VoiceTranscription {
    std::string text;
    float confidence = 0;
    bool operator==(const VoiceTranscription&) const = default;
  };
  struct WindowControl {
    std::string action;
    bool operator==(const WindowControl&) const = default;
  };
  struct McpServers {
    std::vector<nlohmann::json> servers;  // not interpreted by the host
    bool operator==(const McpServers&) const = default;
  };
  struct McpAllServersStopped {
    bool operator==(const McpAllServersStopped&) const = default;
  };
  struct BrowserCreateTab {
    std::string request_id;
    std::string url;
    bool active = false;
    bool incognito = false;
    bool operator==(const BrowserCreateTab&) const = default;
  };
  struct BrowserCloseTab {
    std::string request_id;
    std::string tab_id;
    bool operator==(const BrowserCloseTab&) const = default;
  };
  struct BrowserNavigate {
    std::string request_id;
    std::string tab_id;
    std::string url;
    bool operator==(const BrowserNavigate&) const = default;
  };
  struct BrowserGoBack {
    std::string request_id;
    std::string tab_id;
    bool operator==(const BrowserGoBack&) const = default;
  };
  struct BrowserGoForward {
    std::string request_id;
    std::string tab_id;
    bool operator==(const BrowserGoForward&) const = default;
  };
  struct BrowserReload {
    std::string request_id;
    std::string tab_id;
    bool operator==(const BrowserReload&) const = default;
  };
  struct BrowserEvalScript {
    std::string request_id;
    std::string tab_id;
    std::string script;
    bool operator==(const BrowserEvalScript&) const = default;
  };
  struct BrowserCaptureScreenshot {
    std::string request_id;
    std::string tab_id;
    bool operator==(const BrowserCaptureScreenshot&) const = default;
  };
  struct BrowserActivateTab {
    std::string request_id;
    std::string tab_id;
    bool operator==(const BrowserActivateTab&) const = default;
  };
  struct BrowserGetTabs {
    std::string request_id;
    bool operator==(const BrowserGetTabs&) const = default;
  };
  struct NotifyUser {
    std::string title;
    std::string body;
    std::optional<std::string> thread_id;
    bool operator==(const NotifyUser&) const = default;
  };
  // Any tag this host does not know; not an error.
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };

  using Variant = std::variant<Ready, Status, SyncStatus, Stopped, Error, VoiceTranscription, WindowControl, McpServers,
                               McpAllServersStopped, BrowserCreateTab, BrowserCloseTab, BrowserNavigate, BrowserGoBack,
                               BrowserGoForward, BrowserReload, BrowserEvalScript, BrowserCaptureScreenshot,
                               BrowserActivateTab, BrowserGetTabs, NotifyUser, Unknown>;
  Variant value;

  // A string field past its bound (field_limit). Its member is left empty,
  // as is every other such member; the event is refused, not acted on.
  struct OversizedField {
    std::string_view key;  // the wire key, from the message tables
    std::size_t limit = 0;
    bool operator==(const OversizedField&) const = default;
  };
  // The first field of the event that was past its bound, if any.
  std::optional<OversizedField> oversized;

  template <class Alternative>
    requires std::is_constructible_v<Variant, Alternative&&>
  IpcEvent(Alternative&& alternative) : value(std::forward<Alternative>(alternative)) {}

  template <class Alternative>
  bool is() const {
    return std::holds_alternative<Alternative>(value);
  }
  template <class Alternative>
  const Alternative* get_if() const {
    return std::get_if<Alternative>(&value);
  }
  bool operator==(const IpcEvent&) const = default;
};

struct IpcCommand {
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct GetStatus {
    bool operator==(const GetStatus&) const = default;
  };
  struct GetSyncStatus {
    bool operator==(const GetSyncStatus&) const = default;
  };
  struct SystemWake {
    bool operator==(const SystemWake&) const = default;
  };
  struct ListMcpServers {
    bool operator==(const ListMcpServers&) const = default;
  };
  struct StopAllMcpServers {
    bool operator==(const StopAllMcpServers&) const = default;
  };
  struct BrowserRegister {
    std::string browser_id;
    BrowserCapabilities capabilities;
    bool operator==(const BrowserRegister&) const = default;
  };
  struct BrowserTabCreated {
    std::string request_id;
    std::string tab_id;
    std::string url;
    std::string title;
    bool active = false;
    std::uint64_t index = 0;
    bool operator==(const BrowserTabCreated&) const = default;
  };
  struct BrowserEvalResult {
    std::string request_id;
    std::string tab_id;
    std::optional<std::string> result;
    std::optional<std::string> error;
    bool operator==(const BrowserEvalResult&) const = default;
  };
  struct BrowserScreenshotResult {
    std::string request_id;
    std::string tab_id;
    std::optional<std::string> data_url;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> error;
    bool operator==(const BrowserScreenshotResult&) const = default;
  };
  struct BrowserNavigationEvent {
    std::string tab_id;
    std::string url;
    std::string title;
    bool is_loading = false;
    bool operator==(const BrowserNavigationEvent&) const = default;
  };
  struct BrowserTabClosed {
    std::string tab_id;
    bool operator==(const BrowserTabClosed&) const = default;
  };
  struct BrowserTabActivated {
    std::string tab_id;
    bool operator==(const BrowserTabActivated&) const = default;
  };

  using Variant = std::variant<Stop, GetStatus, GetSyncStatus, SystemWake, ListMcpServers, StopAllMcpServers,
                               BrowserRegister, BrowserTabCreated, BrowserEvalResult, BrowserScreenshotResult,
                               BrowserNavigationEvent, BrowserTabClosed, BrowserTabActivated>;
  Variant value;

  template <class Alternative>
    requires std::is_constructible_v<Variant, Alternative&&>
  IpcCommand(Alternative&& alternative) : value(std::forward<Alternative>(alternative)) {}

  template <class Alternative>
  const Alternative* get_if() const {
    return std::get_if<Alternative>(&value);
  }
  bool operator==(const IpcCommand&) const = default;
};

// The bounds on the relay's string fields, in bytes of UTF-8 (escapes
// decoded), by wire key: a key means the same in every event that has it.
// A field past its bound is checked like any other but never kept: reading it
// costs a scan of the line, not a copy.
inline constexpr std::size_t kRequestIdLimit = std::size_t{1} << 10;    // requestId: the relay's correlation text
inline constexpr std::size_t kTabIdLimit = 64;                          // tabId: ids the host issued are decimal
inline constexpr std::size_t kUrlLimit = std::size_t{2} << 20;          // url: as much as a web browser takes
inline constexpr std::size_t kScriptLimit = std::size_t{16} << 20;      // script
inline constexpr std::size_t kNotificationTitleLimit = std::size_t{4} << 10;   // title
inline constexpr std::size_t kNotificationBodyLimit = std::size_t{64} << 10;   // body
inline constexpr std::size_t kErrorTextLimit = std::size_t{64} << 10;          // error: shown in a dialog
inline constexpr std::size_t kTranscriptionLimit = std::size_t{64} << 10;      // text
inline constexpr std::size_t kDataDirLimit = 4096;                             // dataDir: a path
// Every other string field (action, threadId, relaySessionSecret,
// certFingerprint, the versions of SYNC_STATUS, type) is a short token.
inline constexpr std::size_t kShortFieldLimit = std::size_t{1} << 10;

// The bound of the string field with this wire key; 0 for a key that no
// event has (its text is never read into a field, so it is not kept).
std::size_t field_limit(std::string_view key);

// "Field `url` is longer than 2 MiB": the answer to a request refused for
// the field, and (after "Refused a {type} event from the sidecar: ", with a
// lower-case first letter) its log line.
std::string oversized_text(const IpcEvent::OversizedField& field);

// The event's tag as the relay writes it ("BROWSER_NAVIGATE"); empty for
// Unknown.
std::string_view event_tag(const IpcEvent& event);

// Reads one trimmed relay line. Errors name the problem ("missing field
// `type`", "duplicate field `tabId`", ...) and never quote string values. A
// field past its bound gives an event with `oversized` set, except
// `requestId`: past its bound no answer could name the request, and the line
// is refused ("field `requestId` is longer than 1 KiB").
Result<IpcEvent> parse_event(std::string_view line);

// The command as compact JSON, `type` first, then its keys in wire order;
// invalid UTF-8 in its texts becomes U+FFFD.
std::string serialize_command(const IpcCommand& command);
// The same bytes and the closing "\n", handed to `out` as they are made, as
// the relay's standard input takes them: short pieces are gathered in its
// buffer, long runs of a text passed on as they are, so a large result is
// never copied into a line of its own. Allocates nothing. False when `out`
// could not hand a piece on.
bool write_command_line(const IpcCommand& command, ChunkedWriter& out);

// The form in which events are logged: "Ready { port: 3847, ... }". The
// session secret shows only as "SessionSecret(<redacted>)".
std::string debug(const IpcEvent& event);
// The same with every text field cut to `max_text_bytes` (see log::clip), so
// that rendering an event with a huge field costs no more than its log line.
std::string debug(const IpcEvent& event, std::size_t max_text_bytes);

}  // namespace velmor::ipc
