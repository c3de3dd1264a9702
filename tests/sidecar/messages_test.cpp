/*
 * Tests the IPC message layer. parse_event reads one relay line into an IpcEvent,
 * serialize_command writes an IpcCommand as one JSON line, and debug and log::field render events
 * for logs. Parsing accepts an object keyed by "type" or an array with the tag first and fields by
 * position; tags must match exactly, else the event is Unknown. It enforces integer widths, strict
 * JSON grammar, a nesting limit and per-field byte bounds. A text past its bound is emptied and
 * named in `oversized` instead of refusing the line, except requestId. Error texts must never
 * quote string values, since a line may carry the session secret.
 */
#include "sidecar/messages.hpp"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"

namespace velmor::ipc {
namespace {

using json = nlohmann::json;
using E = IpcEvent;
using C = IpcCommand;
using ::testing::HasSubstr;
using ::testing::Not;

// One line and the event it must parse to.
struct ReadCase {
  std::string line;
  IpcEvent expected;
};

// Every alternative, with optional fields both given and left out, keys in
// varying order.
TEST(ParseEvent, ReadsEveryAlternative) {
  // The cases include width maxima (port 65535, clientCount 4294967295, timestamp 2^64−1). A
  // missing confidence defaults to 0.0, and 1e300 narrows to float infinity. null reads as none
  // for optional fields, STOPPED ignores any extra keys, and MCP_SERVERS keeps each item as
  // arbitrary JSON.
  const std::vector<ReadCase> cases = {
      {R"({"type":"READY","port":3847,"httpsPort":3848})", E::Ready{3847, 3848, std::nullopt, std::nullopt}},
      {R"({"relaySessionSecret":"s3cr3t","dataDir":"/d","httpsPort":1,"port":65535,"type":"READY"})",
       E::Ready{65535, 1, "/d", SessionSecret("s3cr3t")}},
      {R"({"type":"STATUS","isRunning":true,"extensionConnected":false,"clientCount":4294967295,"httpsEnabled":true})",
       E::Status{true, false, 4294967295u, true, std::nullopt, std::nullopt}},
      {R"({"type":"STATUS","isRunning":false,"extensionConnected":true,"clientCount":0,"httpsEnabled":false,"httpsPort":null,"certFingerprint":"AB:CD"})",
       E::Status{false, true, 0, false, std::nullopt, "AB:CD"}},
      {R"({"type":"STATUS","isRunning":true,"extensionConnected":true,"clientCount":2,"httpsEnabled":true,"httpsPort":3848,"certFingerprint":null})",
       E::Status{true, true, 2, true, 3848, std::nullopt}},
      {R"({"type":"SYNC_STATUS","lastSyncTimestamp":18446744073709551615,"threadsCount":1,"skillsCount":2,"attachmentsCount":3,"hasSettings":true,"hasUIAssets":false,"hasAgentBundle":true})",
       E::SyncStatus{std::nullopt, std::numeric_limits<std::uint64_t>::max(), 1, 2, 3, true, false, true,
                     std::nullopt, std::nullopt}},
      {R"({"type":"SYNC_STATUS","extensionBuild":"b7","lastSyncTimestamp":0,"threadsCount":0,"skillsCount":0,"attachmentsCount":0,"hasSettings":false,"hasUIAssets":true,"hasAgentBundle":false,"uiAssetsVersion":"1.2","agentBundleVersion":"3.4"})",
       E::SyncStatus{"b7", 0, 0, 0, 0, false, true, false, "1.2", "3.4"}},
      {R"({"type":"STOPPED"})", E::Stopped{}},
      {R"({"type":"STOPPED","anything":[1,{"x":null}]})", E::Stopped{}},
      {R"({"type":"ERROR","error":"boom"})", E::Error{"boom"}},
      {R"({"type":"VOICE_TRANSCRIPTION","text":"hello"})", E::VoiceTranscription{"hello", 0.0f}},
      {R"({"type":"VOICE_TRANSCRIPTION","text":"hi","confidence":1})", E::VoiceTranscription{"hi", 1.0f}},
      {R"({"type":"VOICE_TRANSCRIPTION","text":"hi","confidence":0.25})", E::VoiceTranscription{"hi", 0.25f}},
      {R"({"type":"VOICE_TRANSCRIPTION","text":"hi","confidence":-2})", E::VoiceTranscription{"hi", -2.0f}},
      {R"({"type":"VOICE_TRANSCRIPTION","text":"","confidence":1e300})",
       E::VoiceTranscription{"", std::numeric_limits<float>::infinity()}},
      {R"({"type":"WINDOW_CONTROL","action":"dock_left"})", E::WindowControl{"dock_left"}},
      {R"({"type":"MCP_SERVERS","servers":[]})", E::McpServers{{}}},
      {R"({"type":"MCP_SERVERS","servers":[{"name":"a"},1,"x",null,[true]]})",
       E::McpServers{{json{{"name", "a"}}, json(1), json("x"), json(nullptr), json::array({true})}}},
      {R"({"type":"MCP_ALL_SERVERS_STOPPED"})", E::McpAllServersStopped{}},
      {R"({"type":"BROWSER_CREATE_TAB","requestId":"r1","url":"https://a.example/","active":true,"incognito":false})",
       E::BrowserCreateTab{"r1", "https://a.example/", true, false}},
      {R"({"type":"BROWSER_CLOSE_TAB","requestId":"r","tabId":"1"})", E::BrowserCloseTab{"r", "1"}},
      {R"({"type":"BROWSER_NAVIGATE","requestId":"r","tabId":"2","url":"u"})", E::BrowserNavigate{"r", "2", "u"}},
      {R"({"type":"BROWSER_GO_BACK","requestId":"r","tabId":"3"})", E::BrowserGoBack{"r", "3"}},
      {R"({"type":"BROWSER_GO_FORWARD","requestId":"r","tabId":"4"})", E::BrowserGoForward{"r", "4"}},
      {R"({"type":"BROWSER_RELOAD","requestId":"r","tabId":"5"})", E::BrowserReload{"r", "5"}},
      {R"({"type":"BROWSER_EVAL_SCRIPT","requestId":"r","tabId":"6","script":"return \"\u00e9\\n\";"})",
       E::BrowserEvalScript{"r", "6", "return \"\xC3\xA9\\n\";"}},
      {R"({"type":"BROWSER_CAPTURE_SCREENSHOT","requestId":"r","tabId":"7"})", E::BrowserCaptureScreenshot{"r", "7"}},
      {R"({"type":"BROWSER_ACTIVATE_TAB","requestId":"r","tabId":"8"})", E::BrowserActivateTab{"r", "8"}},
      {R"({"type":"BROWSER_GET_TABS","requestId":"r"})", E::BrowserGetTabs{"r"}},
      {R"({"type":"NOTIFY_USER","title":"T","body":"B"})", E::NotifyUser{"T", "B", std::nullopt}},
      {R"({"type":"NOTIFY_USER","title":"T","body":"B","threadId":"t9"})", E::NotifyUser{"T", "B", "t9"}},
      // Undefined keys are ignored, also case variants of defined ones and
      // keys given twice.
      {R"({"type":"ERROR","error":"e","Error":5,"extra":1,"extra":2})", E::Error{"e"}},
      // Tags match exactly: anything else is Unknown, whatever it carries.
      {R"({"type":"ready","port":"x"})", E::Unknown{}},
      {R"({"type":"SOMETHING_NEW","type2":{}})", E::Unknown{}},
      {R"({"type":""})", E::Unknown{}},
      // The array form: fields by position.
      {R"(["READY",3847,3848,null,null])", E::Ready{3847, 3848, std::nullopt, std::nullopt}},
      {R"(["READY",1,2,"/d","sec"])", E::Ready{1, 2, "/d", SessionSecret("sec")}},
      {R"(["STOPPED"])", E::Stopped{}},
      {R"(["VOICE_TRANSCRIPTION","t"])", E::VoiceTranscription{"t", 0.0f}},
      {R"(["VOICE_TRANSCRIPTION","t",0.5])", E::VoiceTranscription{"t", 0.5f}},
      {R"(["NOTIFY_USER","T","B",null])", E::NotifyUser{"T", "B", std::nullopt}},
      {R"(["OTHER",1,2,3])", E::Unknown{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto event = parse_event(c.line);
    ASSERT_TRUE(event) << event.error().text();
    // Comparing the alternative index first makes a wrongly chosen alternative fail plainly before
    // == compares contents.
    EXPECT_EQ(event->value.index(), c.expected.value.index());
    EXPECT_TRUE(*event == c.expected) << debug(*event) << " vs " << debug(c.expected);
  }
}

struct RefusedCase {
  std::string line;
  std::string error;  // exact text, or a part of it when `exact` is false
  bool exact;
};

// Refused lines: missing or repeated defined fields, wrong kinds, null for required fields, a top
// level that is not an object or array, trailing text and wrong array lengths. Key matching is
// case-sensitive, so "requestid" leaves requestId missing.
TEST(ParseEvent, RefusesInvalidLines) {
  const std::vector<RefusedCase> cases = {
      // Missing and duplicate fields, with their exact texts.
      {R"({"port":3847})", "missing field `type`", true},
      {R"([])", "missing field `type`", true},
      {R"({"type":"READY","port":3847})", "missing field `httpsPort`", true},
      {R"({"type":"READY","type":"READY","port":1,"httpsPort":2})", "duplicate field `type`", true},
      {R"({"type":"BROWSER_CLOSE_TAB","requestId":"r","tabId":"1","tabId":"1"})", "duplicate field `tabId`", true},
      {R"({"type":"BROWSER_GET_TABS","requestid":"r"})", "missing field `requestId`", true},
      {R"({"type":"BROWSER_CREATE_TAB","requestId":"r","url":"u","active":true})", "missing field `incognito`", true},
      {R"({"type":"STATUS","isRunning":true,"extensionConnected":true,"httpsEnabled":true})",
       "missing field `clientCount`", true},
      // Wrong kinds and null for required fields.
      {R"({"type":"BROWSER_CREATE_TAB","requestId":"r","url":"u","active":"true","incognito":false})",
       "invalid type for field `active`: expected a boolean, found string", true},
      {R"({"type":"MCP_SERVERS","servers":{}})", "invalid type for field `servers`: expected an array, found object",
       true},
      {R"({"type":"VOICE_TRANSCRIPTION","text":"t","confidence":null})", "field `confidence`", false},
      {R"({"type":"VOICE_TRANSCRIPTION","text":"t","confidence":"0.5"})", "field `confidence`", false},
      {R"({"type":"ERROR","error":null})", "invalid type for field `error`: expected a string, found null", true},
      {R"({"type":0})", "invalid type for field `type`: expected a string, found unsigned integer", true},
      {R"({"type":null})", "field `type`", false},
      {R"([5])", "field `type`", false},
      // Not an object or array, or not one JSON value.
      {R"("READY")", "expected an object or an array, found string", false},
      {R"(42)", "found unsigned integer", false},
      {R"({"type":"STOPPED"} {"type":"STOPPED"})", "syntax error", false},
      {R"({"type":"STOPPED"})"
       "x",
       "syntax error", false},
      {R"({"type":"STOPPED")", "syntax error", false},
      {R"({"type":"STOPPED",})", "syntax error", false},
      // The array form takes exactly the fields, only `confidence` may be left off.
      {R"(["READY",3847,3848])", "invalid length 3 for `READY`: expected 5 elements", true},
      {R"(["STOPPED",1])", "invalid length 2 for `STOPPED`: expected 1 elements", true},
      {R"(["VOICE_TRANSCRIPTION"])", "expected 2 or 3 elements", false},
      {R"(["READY",3847,null,null,null])", "invalid type for field `httpsPort`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto event = parse_event(c.line);
    // The streamed debug(*event) is evaluated only when the assertion fails, that is when the line
    // was accepted and holds an event.
    ASSERT_FALSE(event) << debug(*event);
    if (c.exact) {
      EXPECT_EQ(event.error().text(), c.error);
    } else {
      EXPECT_THAT(event.error().text(), HasSubstr(c.error));
    }
  }
}

// Unsigned fields take integers written without sign, fraction or exponent,
// within their width.
TEST(ParseEvent, UnsignedFieldsTakeOnlyPlainIntegersInRange) {
  // port is 16-bit: 65535 is read and 65536 refused. -0, 3847.0, 3.8e3 and 1e2 are refused even
  // where their value is a whole number in range, as are strings, booleans, null and a value past
  // 64 bits.
  struct Case {
    std::string port;
    bool valid;
  };
  const std::vector<Case> ports = {{"0", true},      {"3847", true},   {"65535", true},   {"65536", false},
                                   {"70000", false}, {"-1", false},    {"-0", false},     {"3847.0", false},
                                   {"3.8e3", false}, {"1e2", false},   {"\"3847\"", false}, {"true", false},
                                   {"null", false},  {"18446744073709551616", false}};
  for (const auto& c : ports) {
    SCOPED_TRACE(c.port);
    auto event = parse_event(R"({"type":"READY","httpsPort":1,"port":)" + c.port + "}");
    EXPECT_EQ(bool(event), c.valid);
    if (!event) {
      EXPECT_THAT(event.error().text(), HasSubstr("field `port`"));
    }
  }
  auto status = [](const std::string& count) {
    return parse_event(R"({"type":"STATUS","isRunning":true,"extensionConnected":true,"httpsEnabled":true,"clientCount":)" +
                       count + "}");
  };
  // clientCount is 32-bit: 4294967295 (2^32−1) is read, and one more is refused with a range
  // message naming the field.
  EXPECT_TRUE(status("4294967295"));
  ASSERT_FALSE(status("4294967296"));
  EXPECT_EQ(status("4294967296").error().text(),
            "invalid value for field `clientCount`: 4294967296 is out of range for an unsigned 32-bit integer");
  auto sync = [](const std::string& stamp) {
    return parse_event(
        R"({"type":"SYNC_STATUS","threadsCount":1,"skillsCount":2,"attachmentsCount":3,"hasSettings":true,"hasUIAssets":false,"hasAgentBundle":true,"lastSyncTimestamp":)" +
        stamp + "}");
  };
  // lastSyncTimestamp is 64-bit: 18446744073709551615 (2^64−1) is read; one more, or a fraction,
  // is refused.
  EXPECT_TRUE(sync("18446744073709551615"));
  EXPECT_FALSE(sync("18446744073709551616"));
  EXPECT_FALSE(sync("1.5"));
}

// The JSON grammar itself, seen through the text of an ERROR event.
TEST(ParseEvent, FollowsTheJsonGrammar) {
  struct Case {
    std::string value;                   // the JSON text of `error`
    std::optional<std::string> decoded;  // none: the line is refused
  };
  const std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"a\tb\"", std::nullopt},            // raw control character
      {R"("\x")", std::nullopt},             // unknown escape
      {R"("\u12")", std::nullopt},           // short \u escape
      {R"("\ud83d")", std::nullopt},         // high surrogate alone
      {R"("\ude00")", std::nullopt},         // low surrogate alone
      {"\"\xC3\x28\"", std::nullopt},        // broken sequence
      {"\"\xC0\xAF\"", std::nullopt},        // overlong form
      {"\"\xED\xA0\x80\"", std::nullopt},    // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", std::nullopt},  // above U+10FFFF
      {R"("open)", std::nullopt},
      {"'single'", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto event = parse_event(R"({"type":"ERROR","error":)" + c.value + "}");
    if (c.decoded) {
      ASSERT_TRUE(event) << event.error().text();
      EXPECT_EQ(event->get_if<E::Error>()->error, *c.decoded);
    } else {
      ASSERT_FALSE(event);
      EXPECT_THAT(event.error().text(), HasSubstr("syntax error at byte "));
    }
  }
  // Numbers where any JSON number goes.
  const std::vector<std::pair<std::string, bool>> numbers = {
      {"0", true},   {"-0", true},   {"1.5e-3", true}, {"1E+2", true},  {"1e-400", true}, {"-1e400", false},
      {"1e400", false}, {"01", false}, {"1.", false},    {".5", false},   {"+1", false},    {"1e", false},
      {"-", false},  {"NaN", false}, {"0x10", false},
  };
  for (const auto& [number, valid] : numbers) {
    SCOPED_TRACE(number);
    EXPECT_EQ(bool(parse_event(R"({"type":"VOICE_TRANSCRIPTION","text":"t","confidence":)" + number + "}")), valid);
  }
  // White space is allowed between all tokens and around the value, including a trailing CR LF.
  EXPECT_TRUE(parse_event(" \t{ \"type\" : \"STOPPED\" , \"x\" : [ 1 , { } , [ ] ] }\r\n "));
}

// An error text is logged; it must not carry the string values of the line,
// which may include the session secret.
TEST(ParseEvent, ErrorTextsNeverQuoteStrings) {
  // Each line is refused at or after the secret: a string where port needs a number, a line cut
  // short, a raw control byte, a 0xff byte, or a missing httpsPort. No error text may contain the
  // secret.
  const std::string secret = "TOPSECRET0123456789";
  const std::vector<std::string> lines = {
      R"({"type":"READY","port":")" + secret + R"(","httpsPort":1})",
      R"({"type":"READY","port":1,"httpsPort":2,"relaySessionSecret":")" + secret,
      R"({"type":"READY","port":1,"httpsPort":2,"relaySessionSecret":")" + secret + "\x01\"}",
      R"({"type":"READY","port":1,"httpsPort":2,"relaySessionSecret":")" + secret + "\xff\"}",
      R"({"type":"READY","relaySessionSecret":")" + secret + R"("})",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    auto event = parse_event(line);
    ASSERT_FALSE(event);
    EXPECT_THAT(event.error().text(), Not(HasSubstr("TOPSECRET")));
  }
}

// 100000 nested arrays are refused with a text mentioning nesting, while 100 levels of the same
// value are read.
TEST(ParseEvent, RefusesNestingBeyondTheLimit) {
  std::string deep = R"({"type":"MCP_SERVERS","servers":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto event = parse_event(deep);
  ASSERT_FALSE(event);
  EXPECT_THAT(event.error().text(), HasSubstr("nesting"));
  std::string fine = R"({"type":"MCP_SERVERS","servers":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(parse_event(fine));
}

// Each text field is held to its bound, counted in bytes of UTF-8 with the
// escapes decoded: exactly at the bound it is read, one byte more leaves the
// member empty and names the field (the event is then refused, not acted on).
TEST(ParseEvent, HoldsEachTextFieldToItsBound) {
  // head and tail wrap the value so the field can be built at exactly its bound and one byte past
  // it. member returns an optional so required and optional fields share one check.
  struct Case {
    std::string head;  // the line up to the field's value
    std::string tail;  // the line after it
    std::string_view key;
    std::size_t limit;
    std::function<std::optional<std::string>(const IpcEvent&)> member;
  };
  const std::vector<Case> cases = {
      {R"({"type":"BROWSER_CREATE_TAB","requestId":"r","active":true,"incognito":false,"url":")", R"("})", "url",
       kUrlLimit, [](const IpcEvent& e) { return std::optional(e.get_if<E::BrowserCreateTab>()->url); }},
      {R"({"type":"BROWSER_NAVIGATE","requestId":"r","tabId":"1","url":")", R"("})", "url", kUrlLimit,
       [](const IpcEvent& e) { return std::optional(e.get_if<E::BrowserNavigate>()->url); }},
      {R"({"type":"BROWSER_NAVIGATE","requestId":"r","url":"u","tabId":")", R"("})", "tabId", kTabIdLimit,
       [](const IpcEvent& e) { return std::optional(e.get_if<E::BrowserNavigate>()->tab_id); }},
      {R"({"type":"BROWSER_EVAL_SCRIPT","requestId":"r","tabId":"1","script":")", R"("})", "script", kScriptLimit,
       [](const IpcEvent& e) { return std::optional(e.get_if<E::BrowserEvalScript>()->script); }},
      {R"({"type":"BROWSER_EVAL_SCRIPT","requestId":"r","script":"1","tabId":")", R"("})", "tabId", kTabIdLimit,
       [](const IpcEvent& e) { return std::optional(e.get_if<E::BrowserEvalScript>()->tab_id); }},
      {R"({"type":"BROWSER_CLOSE_TAB","requestId":"r","tabId":")", R"("})", "tabId", kTabIdLimit,
       [](const IpcEvent& e) { return std::optional(e.get_if<E::BrowserCloseTab>()->tab_id); }},
      {R"({"type":"BROWSER_ACTIVATE_TAB","requestId":"r","tabId":")", R"("})", "tabId", kTabIdLimit,
       [](const IpcEvent& e) { return std::optional(e.get_if<E::BrowserActivateTab>()->tab_id); }},
      {R"({"type":"NOTIFY_USER","body":"b","title":")", R"("})", "title", kNotificationTitleLimit,
       [](const IpcEvent& e) { return std::optional(e.get_if<E::NotifyUser>()->title); }},
      {R"({"type":"NOTIFY_USER","title":"t","body":")", R"("})", "body", kNotificationBodyLimit,
       [](const IpcEvent& e) { return std::optional(e.get_if<E::NotifyUser>()->body); }},
      {R"({"type":"NOTIFY_USER","title":"t","body":"b","threadId":")", R"("})", "threadId", kShortFieldLimit,
       [](const IpcEvent& e) { return e.get_if<E::NotifyUser>()->thread_id; }},
      {R"({"type":"ERROR","error":")", R"("})", "error", kErrorTextLimit,
       [](const IpcEvent& e) { return std::optional(e.get_if<E::Error>()->error); }},
      {R"({"type":"VOICE_TRANSCRIPTION","text":")", R"("})", "text", kTranscriptionLimit,
       [](const IpcEvent& e) { return std::optional(e.get_if<E::VoiceTranscription>()->text); }},
      {R"({"type":"WINDOW_CONTROL","action":")", R"("})", "action", kShortFieldLimit,
       [](const IpcEvent& e) { return std::optional(e.get_if<E::WindowControl>()->action); }},
      {R"({"type":"READY","port":1,"httpsPort":2,"dataDir":")", R"("})", "dataDir", kDataDirLimit,
       [](const IpcEvent& e) { return e.get_if<E::Ready>()->data_dir; }},
      {R"({"type":"READY","port":1,"httpsPort":2,"relaySessionSecret":")", R"("})", "relaySessionSecret",
       kShortFieldLimit, [](const IpcEvent& e) -> std::optional<std::string> {
         const auto& secret = e.get_if<E::Ready>()->relay_session_secret;
         return secret ? std::optional(secret->expose()) : std::nullopt;
       }},
      {R"({"type":"STATUS","isRunning":true,"extensionConnected":true,"clientCount":0,"httpsEnabled":true,"certFingerprint":")",
       R"("})", "certFingerprint", kShortFieldLimit,
       [](const IpcEvent& e) { return e.get_if<E::Status>()->cert_fingerprint; }},
      {R"({"type":"SYNC_STATUS","lastSyncTimestamp":0,"threadsCount":0,"skillsCount":0,"attachmentsCount":0,"hasSettings":false,"hasUIAssets":false,"hasAgentBundle":false,"extensionBuild":")",
       R"("})", "extensionBuild", kShortFieldLimit,
       [](const IpcEvent& e) { return e.get_if<E::SyncStatus>()->extension_build; }},
      {R"({"type":"SYNC_STATUS","lastSyncTimestamp":0,"threadsCount":0,"skillsCount":0,"attachmentsCount":0,"hasSettings":false,"hasUIAssets":false,"hasAgentBundle":false,"uiAssetsVersion":")",
       R"("})", "uiAssetsVersion", kShortFieldLimit,
       [](const IpcEvent& e) { return e.get_if<E::SyncStatus>()->ui_assets_version; }},
      {R"({"type":"SYNC_STATUS","lastSyncTimestamp":0,"threadsCount":0,"skillsCount":0,"attachmentsCount":0,"hasSettings":false,"hasUIAssets":false,"hasAgentBundle":false,"agentBundleVersion":")",
       R"("})", "agentBundleVersion", kShortFieldLimit,
       [](const IpcEvent& e) { return e.get_if<E::SyncStatus>()->agent_bundle_version; }},
  };
  // For each field, field_limit(key) must equal the named constant. A value of exactly limit bytes
  // is kept with no oversized mark. limit+1 still parses to the same alternative, with oversized
  // naming key and limit and the member left empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(field_limit(c.key), c.limit);
    const std::string at_bound(c.limit, 'x');
    auto within = parse_event(c.head + at_bound + c.tail);
    ASSERT_TRUE(within) << within.error().text();
    EXPECT_EQ(within->oversized, std::nullopt);
    EXPECT_EQ(c.member(*within), at_bound);

    auto over = parse_event(c.head + at_bound + "y" + c.tail);
    ASSERT_TRUE(over) << over.error().text();
    EXPECT_EQ(over->oversized, (IpcEvent::OversizedField{c.key, c.limit}));
    // value_or("") lets one check cover an emptied required string and an optional left as none.
    EXPECT_EQ(c.member(*over).value_or(""), "");
    EXPECT_EQ(over->value.index(), within->value.index());
  }
}

// Unlike other fields, requestId one byte past kRequestIdLimit refuses the whole line, in object
// form, array form and any key order, with a text naming 1 KiB.
TEST(ParseEvent, TheRequestIdPastItsBoundRefusesTheLine) {
  const std::string at_bound(kRequestIdLimit, 'r');
  auto within = parse_event(R"({"type":"BROWSER_GET_TABS","requestId":")" + at_bound + R"("})");
  ASSERT_TRUE(within) << within.error().text();
  EXPECT_EQ(within->get_if<E::BrowserGetTabs>()->request_id, at_bound);
  // No answer could name the request without sending the whole id back.
  for (const std::string& line : {R"({"type":"BROWSER_GET_TABS","requestId":")" + at_bound + R"(r"})",
                                  R"(["BROWSER_GET_TABS",")" + at_bound + R"(r"])",
                                  R"({"requestId":")" + at_bound + R"(r","tabId":"1","type":"BROWSER_RELOAD"})"}) {
    auto over = parse_event(line);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "field `requestId` is longer than 1 KiB");
  }
}

TEST(ParseEvent, BoundsCountDecodedBytesAndStillCheckTheWholeText) {
  // Escapes count as what they decode to: 6 bytes of "\u0041" are one.
  std::string escaped;
  for (std::size_t i = 0; i < kTabIdLimit; ++i) escaped += "\\u0041";
  auto within = parse_event(R"({"type":"BROWSER_RELOAD","requestId":"r","tabId":")" + escaped + R"("})");
  ASSERT_TRUE(within) << within.error().text();
  EXPECT_EQ(within->get_if<E::BrowserReload>()->tab_id, std::string(kTabIdLimit, 'A'));
  auto over = parse_event(R"({"type":"BROWSER_RELOAD","requestId":"r","tabId":")" + escaped + R"(\u00e9"})");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->oversized, (IpcEvent::OversizedField{"tabId", kTabIdLimit}));
  // Multi-byte characters count their bytes: 32 of "é" are 64 bytes.
  std::string accents;
  // 32 copies of "é" are 64 bytes, exactly the tabId bound of 64 bytes, so no oversized mark; one
  // more 'x' makes 65 and sets it.
  for (int i = 0; i < 32; ++i) accents += "\xC3\xA9";
  EXPECT_FALSE(parse_event(R"({"type":"BROWSER_RELOAD","requestId":"r","tabId":")" + accents + R"("})")->oversized);
  EXPECT_TRUE(parse_event(R"({"type":"BROWSER_RELOAD","requestId":"r","tabId":")" + accents + R"(x"})")->oversized);

  // A text past its bound is not kept, but the line is still read by the
  // JSON rules to its end: a fault behind the bound refuses it as before.
  const std::string head = R"({"type":"BROWSER_NAVIGATE","requestId":"r","tabId":"1","url":")" +
                           std::string(kUrlLimit + 10, 'u');
  // Each fault sits right after the oversized url. The reported byte is head.size() plus the
  // offset: 0 where the fault is named at its first byte, 1 for "\x", which is named at the x.
  const std::vector<std::pair<std::string, std::size_t>> faults = {
      {"\xC3\x28", 0},  // broken UTF-8
      {"\x01", 0},      // raw control character
      {R"(\x)", 1},     // unknown escape, named at its letter
  };
  for (const auto& [fault, offset] : faults) {
    auto refused = parse_event(head + fault + R"("})");
    ASSERT_FALSE(refused);
    // rfind with position 0 returns 0 only when the text starts with the expected prefix.
    EXPECT_EQ(refused.error().text().rfind(fmt::format("syntax error at byte {}:", head.size() + offset), 0), 0u)
        << refused.error().text();
  }
  EXPECT_FALSE(parse_event(head));  // unterminated
  // tabId already appears in head, so the later tabId is a duplicate and refuses the line even
  // though url was dropped.
  EXPECT_FALSE(parse_event(head + R"(","tabId":"2"})"));  // a field given twice behind it
}

// url and tabId both exceed their bounds. oversized names url because it comes first in the line,
// even with type last; both are emptied while requestId "r7" is kept.
TEST(ParseEvent, OversizedEventsNameTheirFirstFieldAndKeepTheOthers) {
  const std::string url(kUrlLimit + 1, 'u');
  const std::string tab(kTabIdLimit + 1, '9');
  auto both = parse_event(R"({"url":")" + url + R"(","tabId":")" + tab +
                          R"(","requestId":"r7","type":"BROWSER_NAVIGATE"})");
  ASSERT_TRUE(both) << both.error().text();
  EXPECT_EQ(both->oversized, (IpcEvent::OversizedField{"url", kUrlLimit}));
  EXPECT_EQ(*both->get_if<E::BrowserNavigate>(), (E::BrowserNavigate{"r7", "", ""}));
  // The array form is held to the same bounds.
  auto positional = parse_event(R"(["BROWSER_EVAL_SCRIPT","r8",")" + tab + R"(","1"])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->oversized, (IpcEvent::OversizedField{"tabId", kTabIdLimit}));
  EXPECT_EQ(*positional->get_if<E::BrowserEvalScript>(), (E::BrowserEvalScript{"r8", "", "1"}));
  // A long string where no text belongs is the usual type error; under a
  // key no event has, or as a tag, it is not kept and changes nothing.
  auto typed = parse_event(R"({"type":"BROWSER_CREATE_TAB","requestId":"r","url":"u","incognito":false,"active":")" +
                           url + R"("})");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().text(), "invalid type for field `active`: expected a boolean, found string");
  auto extra = parse_event(R"({"type":"BROWSER_GET_TABS","requestId":"r","note":")" + url + R"("})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, IpcEvent(E::BrowserGetTabs{"r"}));
  // A tag longer than kShortFieldLimit is simply an unmatched tag: Unknown, with no oversized
  // mark.
  auto tag = parse_event(R"({"type":")" + std::string(kShortFieldLimit + 1, 'T') + R"(","requestId":"r"})");
  ASSERT_TRUE(tag);
  EXPECT_TRUE(tag->is<E::Unknown>());
  EXPECT_EQ(tag->oversized, std::nullopt);
}

// oversized_text states the bound in its unit as shown: 2 MiB, 64 bytes, 16 MiB, 64 KiB. event_tag
// gives the wire tag and an empty text for Unknown.
TEST(ParseEvent, OversizedTextAndTag) {
  EXPECT_EQ(oversized_text({"url", kUrlLimit}), "Field `url` is longer than 2 MiB");
  EXPECT_EQ(oversized_text({"tabId", kTabIdLimit}), "Field `tabId` is longer than 64 bytes");
  EXPECT_EQ(oversized_text({"script", kScriptLimit}), "Field `script` is longer than 16 MiB");
  EXPECT_EQ(oversized_text({"body", kNotificationBodyLimit}), "Field `body` is longer than 64 KiB");
  EXPECT_EQ(event_tag(E::BrowserNavigate{}), "BROWSER_NAVIGATE");
  EXPECT_EQ(event_tag(E::Unknown{}), "");
}

struct WriteCase {
  IpcCommand command;
  std::string expected;
};

// Each command is written with type first and every member in the listed order. Absent optionals
// are written as null, not left out, capabilities nest as an object, and the maximum 64- and
// 32-bit values are written exactly.
TEST(SerializeCommand, WritesEveryCommandWithAllKeysInOrder) {
  const std::vector<WriteCase> cases = {
      {C::Stop{}, R"({"type":"STOP"})"},
      {C::GetStatus{}, R"({"type":"GET_STATUS"})"},
      {C::GetSyncStatus{}, R"({"type":"GET_SYNC_STATUS"})"},
      {C::SystemWake{}, R"({"type":"SYSTEM_WAKE"})"},
      {C::ListMcpServers{}, R"({"type":"LIST_MCP_SERVERS"})"},
      {C::StopAllMcpServers{}, R"({"type":"STOP_ALL_MCP_SERVERS"})"},
      {C::BrowserRegister{"b1", {true, false, true, false, true, false, true}},
       R"({"type":"BROWSER_REGISTER","browserId":"b1","capabilities":{"supportsTabGroups":true,"supportsCDP":false,"supportsStandaloneMode":true,"supportsSidebar":false,"hasSidePanel":true,"supportsScreenshots":false,"supportsScripting":true}})"},
      {C::BrowserTabCreated{"r", "3", "https://x/", "", false, 18446744073709551615u},
       R"({"type":"BROWSER_TAB_CREATED","requestId":"r","tabId":"3","url":"https://x/","title":"","active":false,"index":18446744073709551615})"},
      {C::BrowserEvalResult{"r", "1", R"({"success":true})", std::nullopt},
       R"({"type":"BROWSER_EVAL_RESULT","requestId":"r","tabId":"1","result":"{\"success\":true}","error":null})"},
      {C::BrowserEvalResult{"r", "", std::nullopt, std::nullopt},
       R"({"type":"BROWSER_EVAL_RESULT","requestId":"r","tabId":"","result":null,"error":null})"},
      {C::BrowserScreenshotResult{"r", "2", std::nullopt, std::nullopt, std::nullopt, "no tab"},
       R"({"type":"BROWSER_SCREENSHOT_RESULT","requestId":"r","tabId":"2","dataUrl":null,"width":null,"height":null,"error":"no tab"})"},
      {C::BrowserScreenshotResult{"r", "2", "data:image/png;base64,AA==", 4294967295u, 0u, std::nullopt},
       R"({"type":"BROWSER_SCREENSHOT_RESULT","requestId":"r","tabId":"2","dataUrl":"data:image/png;base64,AA==","width":4294967295,"height":0,"error":null})"},
      {C::BrowserNavigationEvent{"4", "https://y/", "Y", true},
       R"({"type":"BROWSER_NAVIGATION_EVENT","tabId":"4","url":"https://y/","title":"Y","isLoading":true})"},
      {C::BrowserTabClosed{"5"}, R"({"type":"BROWSER_TAB_CLOSED","tabId":"5"})"},
      {C::BrowserTabActivated{"6"}, R"({"type":"BROWSER_TAB_ACTIVATED","tabId":"6"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_command(c.command), c.expected);
  }
}

TEST(SerializeCommand, EscapesControlCharactersAndKeepsUnicode) {
  std::string title = "a\"b\\c\nd\te\r\b\f\x01\x1f\x7f/\xC3\xA9\xF0\x9F\x98\x80";
  std::string line = serialize_command(C::BrowserNavigationEvent{"1", "u", title, false});
  EXPECT_EQ(line,
            R"({"type":"BROWSER_NAVIGATION_EVENT","tabId":"1","url":"u","title":"a\"b\\c\nd\te\r\b\f\u0001\u001f)"
            "\x7f/\xC3\xA9\xF0\x9F\x98\x80"
            R"(","isLoading":false})");
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

// Each invalid byte sequence (a lone 0xff, a truncated 0xC3) becomes U+FFFD, bytes EF BF BD, and
// serialization still produces a line.
TEST(SerializeCommand, ReplacesInvalidUtf8InsteadOfFailing) {
  std::string line = serialize_command(C::BrowserEvalResult{"r\xff", "1", std::string("ok\xC3"), std::nullopt});
  EXPECT_EQ(line, "{\"type\":\"BROWSER_EVAL_RESULT\",\"requestId\":\"r\xEF\xBF\xBD\",\"tabId\":\"1\",\"result\":\"ok"
                  "\xEF\xBF\xBD\",\"error\":null}");
}

// debug gives the variant name, then fields in snake_case with optionals as Some/None, quoted and
// escaped strings, floats with at least one decimal (1.0, 0.9) and JSON items compact. A
// SessionSecret shows only "<redacted>".
TEST(DebugRendering, ShowsMembersInOrderAndHidesTheSecret) {
  EXPECT_EQ(debug(E::Ready{3847, 3848, "/data", SessionSecret("abcdef0123")}),
            R"(Ready { port: 3847, https_port: 3848, data_dir: Some("/data"), relay_session_secret: Some(SessionSecret(<redacted>)) })");
  EXPECT_EQ(debug(E::Ready{1, 2, std::nullopt, std::nullopt}),
            "Ready { port: 1, https_port: 2, data_dir: None, relay_session_secret: None }");
  EXPECT_EQ(debug(SessionSecret("abc")), "SessionSecret(<redacted>)");
  EXPECT_EQ(debug(E::Stopped{}), "Stopped");
  EXPECT_EQ(debug(E::McpAllServersStopped{}), "McpAllServersStopped");
  EXPECT_EQ(debug(E::Unknown{}), "Unknown");
  EXPECT_EQ(debug(E::Status{true, false, 3, true, 3848, std::nullopt}),
            "Status { is_running: true, extension_connected: false, client_count: 3, https_enabled: true, "
            "https_port: Some(3848), cert_fingerprint: None }");
  EXPECT_EQ(debug(E::VoiceTranscription{"say \"hi\"\n", 1.0f}),
            R"(VoiceTranscription { text: "say \"hi\"\n", confidence: 1.0 })");
  EXPECT_EQ(debug(E::VoiceTranscription{"x", 0.9f}), R"(VoiceTranscription { text: "x", confidence: 0.9 })");
  EXPECT_EQ(debug(E::McpServers{{json{{"a", 1}}, json("s")}}), R"(McpServers { servers: [{"a":1}, "s"] })");
  EXPECT_EQ(debug(E::BrowserCloseTab{"r", "1"}), R"(BrowserCloseTab { request_id: "r", tab_id: "1" })");
  EXPECT_EQ(debug(E::NotifyUser{"T", "B", "t"}), R"(NotifyUser { title: "T", body: "B", thread_id: Some("t") })");
}

// log::field renders through the same path, so the secret inside an optional or inside a READY
// event must not appear in the field value.
TEST(DebugRendering, SecretNeverShowsThroughALogField) {
  std::optional<SessionSecret> secret = SessionSecret("hunter2hunter2");
  EXPECT_EQ(log::field("secret", secret).value, "Some(SessionSecret(<redacted>))");
  IpcEvent ready = E::Ready{1, 2, std::nullopt, SessionSecret("hunter2hunter2")};
  EXPECT_THAT(log::field("event", ready).value, Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace velmor::ipc
