// The wire tables of the relay messages, one per alternative: its tag, the
// name its debug rendering shows, and its fields in declared order (wire key,
// member name, member, presence). Reading, writing and the debug rendering all
// walk these tables, so a field is described once. Private to the messages
// code; users include messages.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "sidecar/messages.hpp"

namespace velmor::ipc::schema {

// How reading treats a key that is absent or null. read_members reports the first Required field
// it never saw as "missing field", and the optional convert resets the member on null.
// read_positional lets an array leave off its last field only when that field is
// DefaultWhenAbsent.
enum class Presence {
  Required,           // absent or null: the message is invalid
  Optional,           // absent or null: none
  DefaultWhenAbsent,  // absent: the member's default; null: invalid
};

// Struct is the alternative and T is the member's type. Type lets the reader test whether a field
// is text before converting it.
template <class Struct, class T>
struct Field {
  using Type = T;
  // Also the name used in error texts and the key that field_limit looks up for the field's byte
  // bound.
  std::string_view key;     // JSON key on the wire
  // written() leaves this empty.
  std::string_view member;  // name in the debug rendering
  // Applied as alternative.*pointer both to fill the member when reading and to fetch it when
  // rendering.
  T Struct::*pointer;
  Presence presence;
};

// True only for std::optional.
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// The assert keeps an optional member out of a Required field, because converting into an optional
// accepts null, while Required treats null as invalid.
template <class S, class T>
constexpr Field<S, T> required(std::string_view key, std::string_view member, T S::*pointer) {
  static_assert(!kIsOptional<T>, "a required field is not an optional member");
  return {key, member, pointer, Presence::Required};
}
// The parameter type admits only std::optional members, so T is deduced as the held type and the
// Field's Type stays the optional.
template <class S, class T>
constexpr Field<S, std::optional<T>> optional(std::string_view key, std::string_view member,
                                              std::optional<T> S::*pointer) {
  return {key, member, pointer, Presence::Optional};
}
// When the key is absent, the member keeps the value it had after the reader value-initialises the
// alternative.
template <class S, class T>
constexpr Field<S, T> defaulted(std::string_view key, std::string_view member, T S::*pointer) {
  return {key, member, pointer, Presence::DefaultWhenAbsent};
}
// Commands are only written: every key is written, none as null, so the
// member type alone says how.
template <class S, class T>
constexpr Field<S, T> written(std::string_view key, T S::*pointer) {
  // An optional member becomes Optional and any other becomes Required. For example, an
  // optional<std::string> error is Optional and a bool active is Required.
  return {key, {}, pointer, kIsOptional<T> ? Presence::Optional : Presence::Required};
}

// Left undefined, so naming Schema for a type with no table below fails to compile.
template <class Alternative>
struct Schema;

// E lets each field list write &E::member without repeating the alternative's type. fields is a
// tuple because each Field has its own member type, so it is walked with std::apply or an index
// sequence, not a loop. Unknown and BrowserCapabilities have an empty tag; reader_for only matches
// tags of the alternatives before Unknown.
#define VELMOR_IPC_SCHEMA(Alternative, Tag, Name, ...)   \
  template <>                                            \
  struct Schema<Alternative> {                           \
    using E = Alternative;                               \
    static constexpr std::string_view tag = Tag;         \
    static constexpr std::string_view name = Name;       \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  };

// ---- events (relay to host) -----------------------------------------------------
VELMOR_IPC_SCHEMA(IpcEvent::Ready, "READY", "Ready",
                  required("port", "port", &E::port),
                  required("httpsPort", "https_port", &E::https_port),
                  optional("dataDir", "data_dir", &E::data_dir),
                  optional("relaySessionSecret", "relay_session_secret", &E::relay_session_secret))
VELMOR_IPC_SCHEMA(IpcEvent::Status, "STATUS", "Status",
                  required("isRunning", "is_running", &E::is_running),
                  required("extensionConnected", "extension_connected", &E::extension_connected),
                  required("clientCount", "client_count", &E::client_count),
                  required("httpsEnabled", "https_enabled", &E::https_enabled),
                  optional("httpsPort", "https_port", &E::https_port),
                  optional("certFingerprint", "cert_fingerprint", &E::cert_fingerprint))
VELMOR_IPC_SCHEMA(IpcEvent::SyncStatus, "SYNC_STATUS", "SyncStatus",
                  optional("extensionBuild", "extension_build", &E::extension_build),
                  required("lastSyncTimestamp", "last_sync_timestamp", &E::last_sync_timestamp),
                  required("threadsCount", "threads_count", &E::threads_count),
                  required("skillsCount", "skills_count", &E::skills_count),
                  required("attachmentsCount", "attachments_count", &E::attachments_count),
                  required("hasSettings", "has_settings", &E::has_settings),
                  required("hasUIAssets", "has_ui_assets", &E::has_ui_assets),
                  required("hasAgentBundle", "has_agent_bundle", &E::has_agent_bundle),
                  optional("uiAssetsVersion", "ui_assets_version", &E::ui_assets_version),
                  optional("agentBundleVersion", "agent_bundle_version", &E::agent_bundle_version))
VELMOR_IPC_SCHEMA(IpcEvent::Stopped, "STOPPED", "Stopped")
VELMOR_IPC_SCHEMA(IpcEvent::Error, "ERROR", "Error", required("error", "error", &E::error))
VELMOR_IPC_SCHEMA(IpcEvent::VoiceTranscription, "VOICE_TRANSCRIPTION", "VoiceTranscription",
                  required("text", "text", &E::text),
                  defaulted("confidence", "confidence", &E::confidence))
VELMOR_IPC_SCHEMA(IpcEvent::WindowControl, "WINDOW_CONTROL", "WindowControl",
                  required("action", "action", &E::action))
VELMOR_IPC_SCHEMA(IpcEvent::McpServers, "MCP_SERVERS", "McpServers", required("servers", "servers", &E::servers))
VELMOR_IPC_SCHEMA(IpcEvent::McpAllServersStopped, "MCP_ALL_SERVERS_STOPPED", "McpAllServersStopped")
VELMOR_IPC_SCHEMA(IpcEvent::BrowserCreateTab, "BROWSER_CREATE_TAB", "BrowserCreateTab",
                  required("requestId", "request_id", &E::request_id),
                  required("url", "url", &E::url),
                  required("active", "active", &E::active),
                  required("incognito", "incognito", &E::incognito))
VELMOR_IPC_SCHEMA(IpcEvent::BrowserCloseTab, "BROWSER_CLOSE_TAB", "BrowserCloseTab",
                  required("requestId", "request_id", &E::request_id),
                  required("tabId", "tab_id", &E::tab_id))
VELMOR_IPC_SCHEMA(IpcEvent::BrowserNavigate, "BROWSER_NAVIGATE", "BrowserNavigate",
                  required("requestId", "request_id", &E::request_id),
                  required("tabId", "tab_id", &E::tab_id),
                  required("url", "url", &E::url))
VELMOR_IPC_SCHEMA(IpcEvent::BrowserGoBack, "BROWSER_GO_BACK", "BrowserGoBack",
                  required("requestId", "request_id", &E::request_id),
                  required("tabId", "tab_id", &E::tab_id))
VELMOR_IPC_SCHEMA(IpcEvent::BrowserGoForward, "BROWSER_GO_FORWARD", "BrowserGoForward",
                  required("requestId", "request_id", &E::request_id),
                  required("tabId", "tab_id", &E::tab_id))
VELMOR_IPC_SCHEMA(IpcEvent::BrowserReload, "BROWSER_RELOAD", "BrowserReload",
                  required("requestId", "request_id", &E::request_id),
                  required("tabId", "tab_id", &E::tab_id))
VELMOR_IPC_SCHEMA(IpcEvent::BrowserEvalScript, "BROWSER_EVAL_SCRIPT", "BrowserEvalScript",
                  required("requestId", "request_id", &E::request_id),
                  required("tabId", "tab_id", &E::tab_id),
                  required("script", "script", &E::script))
VELMOR_IPC_SCHEMA(IpcEvent::BrowserCaptureScreenshot, "BROWSER_CAPTURE_SCREENSHOT", "BrowserCaptureScreenshot",
                  required("requestId", "request_id", &E::request_id),
                  required("tabId", "tab_id", &E::tab_id))
VELMOR_IPC_SCHEMA(IpcEvent::BrowserActivateTab, "BROWSER_ACTIVATE_TAB", "BrowserActivateTab",
                  required("requestId", "request_id", &E::request_id),
                  required("tabId", "tab_id", &E::tab_id))
VELMOR_IPC_SCHEMA(IpcEvent::BrowserGetTabs, "BROWSER_GET_TABS", "BrowserGetTabs",
                  required("requestId", "request_id", &E::request_id))
VELMOR_IPC_SCHEMA(IpcEvent::NotifyUser, "NOTIFY_USER", "NotifyUser",
                  required("title", "title", &E::title),
                  required("body", "body", &E::body),
                  optional("threadId", "thread_id", &E::thread_id))
// No tag of its own: every tag that is not in the table above.
VELMOR_IPC_SCHEMA(IpcEvent::Unknown, "", "Unknown")

// ---- commands (host to relay) ---------------------------------------------------
VELMOR_IPC_SCHEMA(IpcCommand::Stop, "STOP", "Stop")
VELMOR_IPC_SCHEMA(IpcCommand::GetStatus, "GET_STATUS", "GetStatus")
VELMOR_IPC_SCHEMA(IpcCommand::GetSyncStatus, "GET_SYNC_STATUS", "GetSyncStatus")
VELMOR_IPC_SCHEMA(IpcCommand::SystemWake, "SYSTEM_WAKE", "SystemWake")
VELMOR_IPC_SCHEMA(IpcCommand::ListMcpServers, "LIST_MCP_SERVERS", "ListMcpServers")
VELMOR_IPC_SCHEMA(IpcCommand::StopAllMcpServers, "STOP_ALL_MCP_SERVERS", "StopAllMcpServers")
VELMOR_IPC_SCHEMA(IpcCommand::BrowserRegister, "BROWSER_REGISTER", "BrowserRegister",
                  written("browserId", &E::browser_id),
                  written("capabilities", &E::capabilities))
VELMOR_IPC_SCHEMA(IpcCommand::BrowserTabCreated, "BROWSER_TAB_CREATED", "BrowserTabCreated",
                  written("requestId", &E::request_id),
                  written("tabId", &E::tab_id),
                  written("url", &E::url),
                  written("title", &E::title),
                  written("active", &E::active),
                  written("index", &E::index))
VELMOR_IPC_SCHEMA(IpcCommand::BrowserEvalResult, "BROWSER_EVAL_RESULT", "BrowserEvalResult",
                  written("requestId", &E::request_id),
                  written("tabId", &E::tab_id),
                  written("result", &E::result),
                  written("error", &E::error))
VELMOR_IPC_SCHEMA(IpcCommand::BrowserScreenshotResult, "BROWSER_SCREENSHOT_RESULT", "BrowserScreenshotResult",
                  written("requestId", &E::request_id),
                  written("tabId", &E::tab_id),
                  written("dataUrl", &E::data_url),
                  written("width", &E::width),
                  written("height", &E::height),
                  written("error", &E::error))
VELMOR_IPC_SCHEMA(IpcCommand::BrowserNavigationEvent, "BROWSER_NAVIGATION_EVENT", "BrowserNavigationEvent",
                  written("tabId", &E::tab_id),
                  written("url", &E::url),
                  written("title", &E::title),
                  written("isLoading", &E::is_loading))
VELMOR_IPC_SCHEMA(IpcCommand::BrowserTabClosed, "BROWSER_TAB_CLOSED", "BrowserTabClosed",
                  written("tabId", &E::tab_id))
VELMOR_IPC_SCHEMA(IpcCommand::BrowserTabActivated, "BROWSER_TAB_ACTIVATED", "BrowserTabActivated",
                  written("tabId", &E::tab_id))

// The capabilities object inside BROWSER_REGISTER, keys in this order.
VELMOR_IPC_SCHEMA(BrowserCapabilities, "", "BrowserCapabilities",
                  written("supportsTabGroups", &E::supports_tab_groups),
                  written("supportsCDP", &E::supports_cdp),
                  written("supportsStandaloneMode", &E::supports_standalone_mode),
                  written("supportsSidebar", &E::supports_sidebar),
                  written("hasSidePanel", &E::has_side_panel),
                  written("supportsScreenshots", &E::supports_screenshots),
                  written("supportsScripting", &E::supports_scripting))

#undef VELMOR_IPC_SCHEMA

template <class Alternative>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(Schema<Alternative>::fields)>>;

// Calls fn(field) for each field of the alternative, in declared order.
template <class Alternative, class Fn>
constexpr void for_each_field(Fn&& fn) {
  // A comma fold calls fn left to right, so fields are visited in declared order. read_positional
  // depends on this to pair the n-th field with array element n, and the debug rendering lists
  // fields in this order.
  std::apply([&](const auto&... field) { (fn(field), ...); }, Schema<Alternative>::fields);
}

// Calls fn(index, field) for the field whose wire key is `key`; false when the
// alternative defines no such key.
template <class Alternative, class Fn>
constexpr bool with_field_keyed(std::string_view key, Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    // The || fold stops at the first field whose key matches, so fn runs at most once, and for a
    // key listed twice only the first field is used. When nothing matches, every term is false and
    // fn never runs; read_members ignores the result, which skips keys the alternative does not
    // define.
    return ((std::get<I>(Schema<Alternative>::fields).key == key
                 ? (fn(I, std::get<I>(Schema<Alternative>::fields)), true)
                 : false) ||
            ...);
  }(std::make_index_sequence<kFieldCount<Alternative>>{});
}

}  // namespace velmor::ipc::schema
