/*
 * Checks the JavaScript built by build_relay_secret_delivery_js and build_sidepanel_init_script by
 * running it under node and reading back what it did, not only by comparing strings. run_node
 * writes a script into a temporary directory, runs it through the shell and returns everything
 * node printed. Page wraps the init script in a minimal browser-like global scope built from its
 * fields, then runs a per-test scenario and prints two JSON objects: result, with values read back
 * from window, and seen, with the calls the page recorded. Each test builds InitScriptInputs, runs
 * a Page and checks those two objects.
 */
#include "window/init_script.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "disclosure/host_disclosure.hpp"
#include "support/temp_dir.hpp"

namespace velmor::window {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using velmor::testing::TempDir;
using namespace std::string_literals;

// Runs `script` with node and gives what it printed; fails the test when node
// does not exit with status 0.
std::string run_node(std::string_view script) {
  TempDir tmp;
  const auto path = tmp.write("script.js", script);
  // Both paths are wrapped in single quotes so spaces survive the shell, and 2>&1 folds node's
  // stderr into the captured text so its error messages show up in failure output.
  const std::string command = "'" + velmor::testing::node_binary() + "' '" + path.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "could not start node";
    return {};
  }
  std::string out;
  char buffer[4096];
  // Reads until fread returns 0 and appends each chunk with its real length, so NUL bytes in
  // node's output are kept.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // pclose gives a wait status, so WIFEXITED also fails the test when node is killed by a signal;
  // the whole output is streamed into that failure message.
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

// Two lowercase digits per byte, high nibble first: 'A' (0x41) gives "41", the same text
// Buffer.toString('hex') gives on the node side; reading through unsigned char keeps bytes above
// 0x7f from turning negative.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(SecretDelivery, IsACallWithAJsonStringLiteral) {
  EXPECT_EQ(build_relay_secret_delivery_js("s3cr3t"), R"(window.__VelmorSetRelaySessionSecret("s3cr3t");)");
  EXPECT_EQ(build_relay_secret_delivery_js("a\"b\\c\n\x01"),
            R"(window.__VelmorSetRelaySessionSecret("a\"b\\c\n\u0001");)");
  EXPECT_EQ(build_relay_secret_delivery_js("\u2028|\u2029"),
            R"(window.__VelmorSetRelaySessionSecret("\u2028|\u2029");)");
  EXPECT_EQ(build_relay_secret_delivery_js("é🔑"), "window.__VelmorSetRelaySessionSecret(\"é🔑\");");
}

// Each secret goes through the generated call, the callback records its UTF-8 bytes as hex, and
// comparing that with hex(secret) proves the round trip is exact byte for byte.
TEST(SecretDelivery, NodeReceivesAwkwardSecretsByteForByte) {
  const std::vector<std::string> secrets = {
      "plain-secret_0123",
      "quote\" apostrophe' backtick` ${template}",
      "back\\slash\\\\ and \\u0041 as text",
      "controls \x01\x08\t\n\v\f\r\x1b\x1f\x7f and NUL \0 end"s,
      "separators \u2028 and \u2029 inside",
      "non-ASCII: Grüße, 日本語, 🔑",
      "*/ --> </script><script>alert(1)</script>",
      "",
  };
  // Pointing window at globalThis lets the generated window.__VelmorSetRelaySessionSecret(...)
  // lines resolve under node.
  std::string script =
      "const got = [];\n"
      "globalThis.window = globalThis;\n"
      "window.__VelmorSetRelaySessionSecret = (s) => got.push(Buffer.from(s, 'utf8').toString('hex'));\n";
  for (const auto& secret : secrets) script += build_relay_secret_delivery_js(secret) + "\n";
  script += "process.stdout.write(JSON.stringify(got));\n";

  // With exceptions off, bad output parses to a discarded value that is not an array, so the
  // assertion below fails and prints it instead of throwing.
  const json got = json::parse(run_node(script), nullptr, false);
  ASSERT_TRUE(got.is_array()) << got;
  ASSERT_EQ(got.size(), secrets.size());
  for (std::size_t i = 0; i < secrets.size(); ++i) EXPECT_EQ(got[i], hex(secrets[i])) << i;
}

// ---- the initialisation script in a stand-in page -------------------------------------

// Enough of a browser page for the script: a window that is the global
// object, a location, a document, and recorders for fetch, alert, console
// errors and event listeners. `scenario` runs after the script (it may use
// await); the page's observations are printed as JSON.
struct Page {
  // The default origin uses port 3847, the relay_port that inputs_with_secret sets, so a default
  // Page counts as the relay origin.
  std::string href = "http://127.0.0.1:3847/sidepanel.html";
  std::string origin = "http://127.0.0.1:3847";
  // When false, window.top becomes an object separate from window, which is how the page looks
  // inside a sub-frame.
  bool top_frame = true;
  bool auth_module = false;
  // When set, an object is installed beforehand under the name from kShellPageApiGlobal so tests
  // can see whether the script replaces it.
  bool shell_api_present = false;
  // Every mocked fetch answers with this status and body; ok means status below 400, and the body
  // is parsed only when json() is called, so a non-JSON body fails only at that point.
  int fetch_status = 200;
  std::string fetch_body = "{}";

  // Order matters: config and mocked globals first, then the init script, then the scenario inside
  // an async function. flush then waits ten setImmediate turns so promise chains the script
  // started (fetch, then json) settle before results are read. Listeners are reduced to their
  // capture flags because functions cannot be printed as JSON, and a failing scenario exits with
  // status 3 so run_node fails the test.
  json run(const std::string& init_script, std::string_view scenario) const {
    const json config = {{"href", href},
                         {"origin", origin},
                         {"topFrame", top_frame},
                         {"authModule", auth_module},
                         {"shellApi", shell_api_present},
                         {"shellApiName", disclosure::kShellPageApiGlobal},
                         {"status", fetch_status},
                         {"body", fetch_body}};
    // config is written as JSON, which the script reads back as an object literal, so odd strings
    // in href or body arrive unchanged.
    std::string script = "const config = " + config.dump() + ";\n" + R"JS(
globalThis.window = globalThis;
const seen = { fetches: [], alerts: [], consoleErrors: 0, authSecrets: [], listeners: {} };
window.location = { href: config.href, origin: config.origin };
window.top = config.topFrame ? globalThis : {};
globalThis.document = { body: { style: { zoom: '2' } } };
window.alert = (text) => seen.alerts.push(String(text));
console.error = () => { seen.consoleErrors += 1; };
window.addEventListener = (type, fn, capture) => { (seen.listeners[type] ||= []).push({ fn, capture: !!capture }); };
window.fetch = (url, options) => {
  seen.fetches.push({ url, options });
  return Promise.resolve({ ok: config.status < 400, status: config.status, json: () => Promise.resolve().then(() => JSON.parse(config.body)) });
};
if (config.authModule) window.__VelmorRelayAuthModule = { setRelaySessionSecret: (s) => seen.authSecrets.push(s) };
const existingApi = { mine: true };
if (config.shellApi) window[config.shellApiName] = existingApi;
const flush = async () => { for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r)); };
const result = {};
)JS" + init_script + "\n(async () => {\n" +
                         std::string(scenario) + R"JS(
  await flush();
  result.language = window.__velmorHostLanguage;
  result.zoom = document.body.style.zoom;
  result.pending = window.__VelmorPendingRelaySecret;
  result.keptShellApi = window[config.shellApiName] === existingApi;
  seen.listeners = Object.fromEntries(Object.entries(seen.listeners).map(([k, v]) => [k, v.map((l) => l.capture)]));
  process.stdout.write(JSON.stringify({ result, seen }));
})().catch((e) => { console.log('scenario failed: ' + e.stack); process.exit(3); });
)JS";
    const std::string out = run_node(script);
    json parsed = json::parse(out, nullptr, false);
    // Unparsable output is reported once here with the raw text; callers still get the discarded
    // value.
    if (parsed.is_discarded()) ADD_FAILURE() << out;
    return parsed;
  }
};

// Locale de-DE plus port 3847, so the secret can reach a default Page whenever relay_origin is
// true.
InitScriptInputs inputs_with_secret(std::string secret, bool relay_origin) {
  InitScriptInputs inputs;
  inputs.locale = "de-DE";
  inputs.relay_secret = std::move(secret);
  inputs.document_is_relay_origin = relay_origin;
  inputs.relay_port = 3847;
  return inputs;
}

TEST(InitScript, LocaleArrivesExactlyAndDefaultsToEn) {
  InitScriptInputs inputs;
  // The locale mixes an apostrophe, a backslash, quotes, a closing script tag and U+2028, all of
  // which must reach __velmorHostLanguage unchanged.
  inputs.locale = "it's a \\ locale \"with\" </script> \u2028";
  const json out = Page{}.run(build_sidepanel_init_script(inputs), "");
  EXPECT_EQ(out["result"]["language"], inputs.locale);
  // The mocked body starts at zoom '2', so "1" shows the script resets it.
  EXPECT_EQ(out["result"]["zoom"], "1");

  // Default-constructed inputs give the language "en".
  EXPECT_EQ(Page{}.run(build_sidepanel_init_script({}), "")["result"]["language"], "en");
}

TEST(InitScript, TheHostDisclosureComesFirstAndAFailingPartStopsNothing) {
  disclosure::HostDisclosure host{"linux", {"linux:command.a"}, {{"os", "12.0.0"}}};
  InitScriptInputs inputs;
  inputs.host_disclosure_script = host.page_script();
  const json out = Page{}.run(build_sidepanel_init_script(inputs),
                              "result.platform = window.__VelmorNativeCapabilities.platform;");
  EXPECT_EQ(out["result"]["platform"], "linux");

  // The disclosure now throws, and its trailing line comment would swallow whatever followed on
  // the same line, so the checks below show both that the failure is contained and that later code
  // still runs.
  inputs.host_disclosure_script = "throw new Error('broken'); // a trailing comment";
  inputs.locale = "fr";
  const json after_failure = Page{}.run(build_sidepanel_init_script(inputs),
                                        "result.bootstrap = typeof window.__VelmorSetRelaySessionSecret;");
  EXPECT_EQ(after_failure["result"]["language"], "fr");
  EXPECT_EQ(after_failure["result"]["bootstrap"], "function");
  // Both handlers are registered even after the failure; only the error listener uses capture.
  EXPECT_EQ(after_failure["seen"]["listeners"], json::parse(R"({"error":[true],"unhandledrejection":[false]})"));
}

TEST(InitScript, BakedSecretReachesOnlyTheRelayOriginInTheTopFrame) {
  const std::string secret = "se\"cr\\et\n\u2028'";
  struct Case {
    std::string name;
    Page page;
    bool relay_origin_flag;
    bool delivered;
  };
  Page localhost_page;
  localhost_page.origin = "http://localhost:3847";
  Page other_port;
  other_port.origin = "http://127.0.0.1:9999";
  Page start_page;
  start_page.origin = "velmor-app://localhost";
  Page sub_frame;
  sub_frame.top_frame = false;
  for (const Case& c : {Case{"relay page", Page{}, true, true}, Case{"relay by name", localhost_page, true, true},
                        Case{"caller says not the relay", Page{}, false, false},
                        Case{"other port", other_port, true, false}, Case{"starting page", start_page, true, false},
                        Case{"sub-frame", sub_frame, true, false}}) {
    const std::string script = build_sidepanel_init_script(inputs_with_secret(secret, c.relay_origin_flag));
    const json out = c.page.run(script, "");
    if (c.delivered) {
      EXPECT_EQ(out["result"]["pending"], secret) << c.name;
    } else {
      EXPECT_FALSE(out["result"].contains("pending")) << c.name;
    }
    if (!c.relay_origin_flag) {
      // cr\\et is the JSON-escaped form of the secret's backslash, so its absence shows the secret
      // is not written into the script when the caller says this is not the relay.
      EXPECT_THAT(script, Not(HasSubstr("cr\\\\et"))) << c.name;
    }
  }
}

// With an auth module present, the baked secret goes straight to setRelaySessionSecret, and later
// calls of __VelmorSetRelaySessionSecret are forwarded too, so nothing is left pending.
TEST(InitScript, SecretGoesToTheAuthModuleWhenThePageHasOne) {
  Page page;
  page.auth_module = true;
  const json out = page.run(build_sidepanel_init_script(inputs_with_secret("abc", true)),
                            "window.__VelmorSetRelaySessionSecret('later');");
  EXPECT_EQ(out["seen"]["authSecrets"], json::parse(R"(["abc", "later"])"));
  EXPECT_FALSE(out["result"].contains("pending"));
}

TEST(InitScript, WindowOpenHandsAbsoluteUrlsToTheRelayAndReturnsNull) {
  // An empty or missing URL sends nothing, while a relative one is resolved against location.href;
  // all three calls return null.
  const json out = Page{}.run(build_sidepanel_init_script({}), R"JS(
    result.empty = window.open('');
    result.none = window.open();
    result.relative = window.open('/docs/page?x=1#y');
  )JS");
  EXPECT_TRUE(out["result"]["empty"].is_null());
  EXPECT_TRUE(out["result"]["none"].is_null());
  EXPECT_TRUE(out["result"]["relative"].is_null());
  const json& fetches = out["seen"]["fetches"];
  // Only the relative URL produced a request: one JSON POST to /api/open-url carrying the absolute
  // URL.
  ASSERT_EQ(fetches.size(), 1u) << fetches;
  EXPECT_EQ(fetches[0]["url"], "/api/open-url");
  EXPECT_EQ(fetches[0]["options"]["method"], "POST");
  EXPECT_EQ(fetches[0]["options"]["headers"], json::parse(R"({"Content-Type":"application/json"})"));
  EXPECT_EQ(json::parse(fetches[0]["options"]["body"].get<std::string>()),
            json::parse(R"({"url":"http://127.0.0.1:3847/docs/page?x=1#y"})"));
  EXPECT_TRUE(out["seen"]["alerts"].empty());
}

// A 500 answer gives a fixed alert that leaves out the server's error text and the link, plus one
// console.error call.
TEST(InitScript, AFailedOpenAlertsWithoutDetails) {
  Page page;
  page.fetch_status = 500;
  page.fetch_body = R"({"error":"token=abc is not allowed"})";
  const json out = page.run(build_sidepanel_init_script({}), "window.open('https://example.com/?token=abc');");
  EXPECT_EQ(out["seen"]["alerts"], json::array({"Failed to open link in the system browser. Please try again."}));
  EXPECT_EQ(out["seen"]["consoleErrors"], 1);
}

// The page has no shell API here, so the script installs one whose invoke handles only
// 'plugin:shell|open' with a non-empty path. Any other command, or an empty path, is rejected with
// its name in the message and without any request.
TEST(InitScript, FallbackInvokeOpensLinksAndRejectsEverythingElse) {
  Page page;
  page.fetch_status = 502;
  page.fetch_body = "not json";
  const json out = page.run(build_sidepanel_init_script({}), R"JS(
    const api = window[config.shellApiName];
    const outcome = (p) => p.then(() => 'resolved', (e) => 'rejected: ' + e.message);
    result.open = await outcome(api.core.invoke('plugin:shell|open', { path: 'https://example.com/' }));
    result.emptyPath = await outcome(api.core.invoke('plugin:shell|open', { path: '' }));
    result.other = await outcome(api.core.invoke('get_app_version', {}));
  )JS");
  // The body is not JSON, so the rejection message falls back to the HTTP status, 502.
  EXPECT_EQ(out["result"]["open"], "rejected: Failed to open URL in system browser (HTTP 502)");
  EXPECT_THAT(out["result"]["emptyPath"].get<std::string>(), HasSubstr("plugin:shell|open"));
  EXPECT_THAT(out["result"]["other"].get<std::string>(), HasSubstr("get_app_version"));
  ASSERT_EQ(out["seen"]["fetches"].size(), 1u);
  EXPECT_EQ(json::parse(out["seen"]["fetches"][0]["options"]["body"].get<std::string>())["url"],
            "https://example.com/");

  Page ok;
  ok.fetch_body = R"({"error":"ignored when ok"})";
  const json fine = ok.run(build_sidepanel_init_script({}), R"JS(
    result.open = await window[config.shellApiName].core.invoke('plugin:shell|open', { path: 'mailto:a@b.c' });
  )JS");
  // An ok answer resolves with undefined, which JSON.stringify leaves out, even though the body
  // has an error field.
  EXPECT_FALSE(fine["result"].contains("open"));  // resolved with nothing

  Page error_text;
  error_text.fetch_status = 400;
  error_text.fetch_body = R"({"error":"scheme not allowed"})";
  const json refused = error_text.run(build_sidepanel_init_script({}), R"JS(
    result.open = await window[config.shellApiName].core.invoke('plugin:shell|open', { path: 'x' }).catch((e) => e.message);
  )JS");
  // On a failing status with a JSON error field, that field's text becomes the rejection message.
  EXPECT_EQ(refused["result"]["open"], "scheme not allowed");
}

TEST(InitScript, AnExistingShellApiIsLeftAlone) {
  Page page;
  page.shell_api_present = true;
  EXPECT_EQ(page.run(build_sidepanel_init_script({}), "")["result"]["keptShellApi"], true);
  // Without an existing API the name holds a new object, so the comparison with existingApi is
  // false.
  EXPECT_EQ(Page{}.run(build_sidepanel_init_script({}), "")["result"]["keptShellApi"], false);
}

TEST(InitScript, ErrorReportsAreShapedAndCappedAtThirty) {
  // The scenario calls the registered handlers directly: five shaped events, then 40 more errors.
  const json out = Page{}.run(build_sidepanel_init_script({}), R"JS(
    const onError = seen.listeners.error[0].fn;
    const onRejection = seen.listeners.unhandledrejection[0].fn;
    onError({ target: { tagName: 'IMG', src: 'http://127.0.0.1:3847/missing.png' } });
    onError({ target: window, message: 'boom', filename: 'app.js', lineno: 3, colno: 7, error: { stack: 'at app.js:3' } });
    onError({ target: window });
    onRejection({ reason: new Error('nope') });
    onRejection({ reason: 'plain text' });
    for (let i = 0; i < 40; i++) onError({ target: window, message: 'again' });
  )JS");
  const json& fetches = out["seen"]["fetches"];
  // 45 reports were triggered but only 30 requests are sent, each with keepalive set.
  ASSERT_EQ(fetches.size(), 30u);
  for (const auto& f : fetches) {
    EXPECT_EQ(f["url"], "/api/client-log");
    EXPECT_EQ(f["options"]["keepalive"], true);
  }
  const auto body = [&](int i) { return json::parse(fetches[i]["options"]["body"].get<std::string>()); };
  // A failed <img> load is reported by its tag, with its src as url.
  EXPECT_EQ(body(0)["message"], "Failed to load <img>");
  EXPECT_EQ(body(0)["url"], "http://127.0.0.1:3847/missing.png");
  EXPECT_EQ(body(1)["message"], "boom");
  // The url is built as filename:lineno:colno.
  EXPECT_EQ(body(1)["url"], "app.js:3:7");
  EXPECT_EQ(body(1)["stack"], "at app.js:3");
  // An event with no details gives exactly three keys: level, source and the message "unknown
  // error".
  EXPECT_EQ(body(2), json({{"level", "error"}, {"source", body(1)["source"]}, {"message", "unknown error"}}));
  // An Error reason gives its message and a stack; a plain string reason becomes the message with
  // no stack key.
  EXPECT_EQ(body(3)["message"], "nope");
  EXPECT_TRUE(body(3).contains("stack"));
  EXPECT_EQ(body(4)["message"], "plain text");
  EXPECT_FALSE(body(4).contains("stack"));
  // Three different source tags for the three kinds.
  EXPECT_NE(body(0)["source"], body(1)["source"]);
  EXPECT_NE(body(1)["source"], body(3)["source"]);
  EXPECT_NE(body(0)["source"], body(3)["source"]);
}

}  // namespace
}  // namespace velmor::window
