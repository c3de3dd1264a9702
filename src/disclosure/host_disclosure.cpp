/*
 * Builds this host's disclosure from fixed name tables plus the permissions resolved from the
 * capability and manifest documents, then renders it for pages and relay processes.
 * host_disclosure gets the tables from disclosure_tables, turns them into sorted
 * "platform:kind.name" ids with native_ids, and adds only the runtime versions that pass the
 * strict grammar. page_script and env_vars serialize the same data, one as a frozen window
 * property and one as three environment variables. set_current fills CURRENT once under its mutex,
 * and get returns a copy under the same mutex.
 */
#include "disclosure/host_disclosure.hpp"

#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "disclosure/permissions.hpp"
#include "log/log.hpp"

namespace velmor::disclosure {
namespace {

using json = nlohmann::json;

constexpr std::string_view kTarget = "velmor_lib::disclosure";
// The window property that page_script defines; kGlobals lists it too, so the name itself is
// disclosed as a global.
constexpr std::string_view kPageGlobal = "__VelmorNativeCapabilities";

// What the relay and the pages can count on this host handling. A bundle
// names its needs in the same words, so these lists are a contract: add a
// name only together with the code that handles it.
std::vector<std::string> relay_commands(std::string_view platform) {
  std::vector<std::string> names = {"STOP",
                                    "GET_STATUS",
                                    "GET_SYNC_STATUS",
                                    "SYSTEM_WAKE",
                                    "BROWSER_TAB_CREATED",
                                    "BROWSER_EVAL_RESULT",
                                    "BROWSER_SCREENSHOT_RESULT",
                                    "BROWSER_NAVIGATION_EVENT",
                                    "BROWSER_TAB_CLOSED",
                                    "BROWSER_TAB_ACTIVATED"};
  // Only other platforms register their browser with the relay.
  if (platform != "linux") names.emplace_back("BROWSER_REGISTER");
  return names;
}

// The bound must equal the number of names: a larger bound would leave empty entries that
// native_ids would turn into ids with no name.
constexpr std::array<std::string_view, 5> kAppCommands = {"get_app_version", "get_app_build", "pick_files",
                                                          "pick_folder", "voice_hotkey_status"};

// WINDOW_CONTROL also yields one extra id per entry of kWindowActions in native_ids.
constexpr std::array<std::string_view, 17> kEvents = {"READY",
                                                      "STATUS",
                                                      "SYNC_STATUS",
                                                      "STOPPED",
                                                      "ERROR",
                                                      "VOICE_TRANSCRIPTION",
                                                      "WINDOW_CONTROL",
                                                      "BROWSER_CREATE_TAB",
                                                      "BROWSER_CLOSE_TAB",
                                                      "BROWSER_NAVIGATE",
                                                      "BROWSER_GO_BACK",
                                                      "BROWSER_GO_FORWARD",
                                                      "BROWSER_RELOAD",
                                                      "BROWSER_EVAL_SCRIPT",
                                                      "BROWSER_ACTIVATE_TAB",
                                                      "BROWSER_GET_TABS",
                                                      "NOTIFY_USER"};

// Disclosed only as suffixes of WINDOW_CONTROL, e.g. "linux:event.WINDOW_CONTROL.float", never as
// ids of their own.
constexpr std::array<std::string_view, 7> kWindowActions = {"float",      "dock_left",   "dock_right", "pin_top",
                                                            "hide_below", "push_toggle", "reset"};

// A dotted name keeps its dots in the id, e.g.
// "linux:callback.__VelmorRelayAuthModule.setRelaySessionSecret". "__VelmorSetRelaySessionSecret"
// also appears in kGlobals, but with another kind, so both ids stay.
constexpr std::array<std::string_view, 5> kCallbacks = {
    "__VelmorSetRelaySessionSecret", "__VelmorRelayAuthModule.setRelaySessionSecret", "__velmorHubInstallFromNative",
    "__voiceHotkeyStateChange", "__voiceHotkeyTranscription"};

// Holds both kShellPageApiGlobal and kPageGlobal, so renaming either constant changes the
// disclosed ids.
constexpr std::array<std::string_view, 7> kGlobals = {kShellPageApiGlobal,
                                                      "__velmorHostLanguage",
                                                      "__VelmorSetRelaySessionSecret",
                                                      "__VelmorPendingRelaySecret",
                                                      "__velmorPendingHubInstall",
                                                      kPageGlobal,
                                                      "open"};

template <std::size_t N>
std::vector<std::string> strings(const std::array<std::string_view, N>& names) {
  return {names.begin(), names.end()};
}

// One or more "."-separated parts of 1 to 9 ASCII digits: the version grammar
// that admission compares, so a fact that admission could not compare is
// never disclosed.
bool is_strict_version(std::string_view text) {
  // Digits seen in the current part. "1.23" passes; "1..2" fails at the second dot; "1234567890"
  // fails at its tenth digit.
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0) return false;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 9) return false;
    } else {
      return false;
    }
  }
  // Rejects the empty text and a trailing dot such as "1.".
  return digits > 0;
}

// Never throws: a disclosed text that is not valid UTF-8 is written with
// U+FFFD in its place rather than aborting start-up.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // scanned again. Replacing U+2028 with its escape therefore ends instead of looping.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The std::map walks keys in byte order, so the JSON keys come out in that order as well.
json runtime_object(const std::map<std::string, std::string>& runtime) {
  json object = json::object();
  for (const auto& [name, version] : runtime) object[name] = version;
  return object;
}

}  // namespace

Result<DisclosureTables> disclosure_tables(std::string_view platform, std::string_view capability_json,
                                           std::string_view manifest_json) {
  auto permissions = resolve_permissions(capability_json, manifest_json);
  // Only the permission step can fail, and its error is passed on unchanged.
  if (!permissions) return std::unexpected(permissions.error());
  return DisclosureTables{
      .commands = relay_commands(platform),
      .permissions = std::move(*permissions),
      .app_commands = strings(kAppCommands),
      .events = strings(kEvents),
      .window_actions = strings(kWindowActions),
      .callbacks = strings(kCallbacks),
      .globals = strings(kGlobals),
  };
}

std::vector<std::string> native_ids(std::string_view platform, const DisclosureTables& tables) {
  // A std::set sorts by bytes and drops duplicates, so the order of the tables and any repeated
  // name have no effect on the result.
  std::set<std::string> ids;
  auto add = [&](std::string_view kind, std::string_view name) {
    ids.insert(fmt::format("{}:{}.{}", platform, kind, name));
  };

  for (const auto& name : tables.app_commands) add("command", name);
  for (const auto& name : tables.commands) add("command", name);
  for (const auto& name : tables.events) {
    add("event", name);
    // WINDOW_CONTROL keeps its own id and also gets "WINDOW_CONTROL.action" ids.
    if (name == "WINDOW_CONTROL") {
      for (const auto& action : tables.window_actions) add("event", fmt::format("{}.{}", name, action));
    }
  }
  // The app's own permissions (no colon) are already disclosed as commands.
  for (const auto& identifier : tables.permissions) {
    if (identifier.find(':') == std::string::npos) continue;
    std::string name = identifier;
    // Every colon becomes a dot, e.g. "core:window:default" gives
    // "linux:plugin.core.window.default".
    replace_all(name, ":", ".");
    add("plugin", name);
  }
  for (const auto& name : tables.callbacks) add("callback", name);
  for (const auto& name : tables.globals) add("global", name);
  return {ids.begin(), ids.end()};
}

std::map<std::string, std::string> runtime_facts(const std::optional<std::string>& webview,
                                                 const std::optional<std::string>& os) {
  std::map<std::string, std::string> facts;
  // A version that fails the grammar is dropped without a message, unlike the unreadable case
  // below.
  if (webview && is_strict_version(*webview)) facts.emplace("webview", *webview);
  if (os && is_strict_version(*os)) facts.emplace("os", *os);
  return facts;
}

std::map<std::string, std::string> read_runtime_facts(const Result<std::string>& webview_version) {
  std::optional<std::string> webview;
  if (webview_version) {
    webview = *webview_version;
  } else {
    // The read error is only logged. Start-up goes on with no "webview" fact.
    log::warn(kTarget,
              fmt::format("admission: webview version unreadable ({}); not disclosed", webview_version.error().text()));
  }
  // No operating-system version is read on this build.
  return runtime_facts(webview, std::nullopt);
}

Result<HostDisclosure> host_disclosure(const Result<std::string>& webview_version, std::string_view capability_json,
                                       std::string_view manifest_json) {
  auto tables = disclosure_tables(kPlatform, capability_json, manifest_json);
  // Tables are built for kPlatform only; the wrapped text is what the caller stops the program
  // with.
  if (!tables) return fail(fmt::format("the compiled capability and ACL manifests resolve: {}", tables.error().text()));
  return HostDisclosure{
      .platform = std::string(kPlatform),
      .native = native_ids(kPlatform, *tables),
      .runtime = read_runtime_facts(webview_version),
  };
}

std::string HostDisclosure::page_script() const {
  // nlohmann's object keeps keys in byte order: native, platform, runtime.
  json data = json::object();
  data["native"] = native;
  data["platform"] = platform;
  data["runtime"] = runtime_object(runtime);
  // Non-ASCII stays as raw UTF-8 in this text (ensure_ascii is off), which is why the two
  // separators below can appear raw.
  std::string text = compact(data);
  // JSON allows U+2028 and U+2029 raw inside strings, but older script engines
  // end a line there, which would break the literal.
  replace_all(text, "\u2028", "\\u2028");
  replace_all(text, "\u2029", "\\u2029");
  // The JSON is pasted in as an object literal. native and runtime are frozen first, and then d
  // itself, so none of the three can be changed. defineProperty sits in try so that a window that
  // already has the property ends the script quietly, without an uncaught error. Doubled braces
  // are fmt escapes for literal ones.
  return fmt::format(
      "(function(){{var d={};Object.freeze(d.native);Object.freeze(d.runtime);"
      "try{{Object.defineProperty(window,'{}',{{value:Object.freeze(d),writable:false,configurable:false,"
      "enumerable:false}});}}catch(e){{}}}})();",
      text, kPageGlobal);
}

std::vector<std::pair<std::string, std::string>> HostDisclosure::env_vars() const {
  // The same JSON renderings as in page_script, but platform goes in as plain text, not as a JSON
  // string.
  return {
      {"VELMOR_HOST_PLATFORM", platform},
      {"VELMOR_HOST_CAPABILITIES", compact(json(native))},
      {"VELMOR_HOST_VERSIONS", compact(runtime_object(runtime))},
  };
}

CurrentSlot CURRENT;

// Returns a copy taken under the lock, so the caller never holds a reference into the slot.
std::optional<HostDisclosure> CurrentSlot::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void set_current(HostDisclosure disclosure) {
  {
    std::lock_guard lock(CURRENT.mutex_);
    // First value wins: a later call leaves the stored disclosure untouched and only warns.
    if (!CURRENT.value_) {
      CURRENT.value_ = std::move(disclosure);
      return;
    }
  }
  // Logged outside the lock: the log sink must never run under this slot's mutex.
  log::warn(kTarget, "admission: host disclosure was already set; keeping the first");
}

}  // namespace velmor::disclosure
