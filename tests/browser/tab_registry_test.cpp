/*
 * Tests `BrowserTabManager`, which keeps the open tabs in creation order along with the active tab
 * id and an id counter, and the builders that turn its state into IPC replies. Ids are decimal
 * strings from a counter that is never reused, not even after a refusal or after all tabs close.
 * At most ten tabs are open at once. Replies are compared field by field or as the compact JSON
 * that `ipc::serialize_command` produces.
 */
#include <gtest/gtest.h>

#include "browser/tab_registry.hpp"

namespace velmor::browser {
namespace {

// By default this creates the tab inactive. On a refusal the EXPECT records a failure, then
// std::get throws std::bad_variant_access.
std::string created_id(BrowserTabManager& tabs, const std::string& url = "https://example.com/", bool active = false) {
  auto made = tabs.create_tab(url, active);
  EXPECT_TRUE(std::holds_alternative<BrowserTab>(made));
  return std::get<BrowserTab>(made).id;
}

// close_tab yields either the id that became active, or nothing when the active tab did not change
// or no tab is left; on failure it yields a BrowserError.
std::optional<std::string> closed(BrowserTabManager& tabs, const std::string& id) {
  auto result = tabs.close_tab(id);
  EXPECT_TRUE(std::holds_alternative<std::optional<std::string>>(result)) << id;
  return std::get<std::optional<std::string>>(result);
}

// The URL is kept exactly as given, space included, and the title starts empty. The last field
// starts true; the navigation test shows it going false as the status turns from loading to
// complete.
TEST(BrowserTabManager, FirstTabGetsIdOneAndBecomesActiveEvenWhenNotAsked) {
  BrowserTabManager tabs;
  auto made = tabs.create_tab("https://example.com/a b", false);
  ASSERT_TRUE(std::holds_alternative<BrowserTab>(made));
  EXPECT_EQ(std::get<BrowserTab>(made), (BrowserTab{"1", "https://example.com/a b", "", true}));
  EXPECT_EQ(tabs.active(), "1");
}

// Ids 1 to 10 fill the limit. The eleventh request is refused without taking an id, and closing
// tab 4 does not free its id, so the next tab gets 11. Tab 1 stays active because the rest were
// created inactive.
TEST(BrowserTabManager, LimitOfTenRefusesWithoutUsingUpAnId) {
  BrowserTabManager tabs;
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(created_id(tabs), std::to_string(i));
  auto refused = tabs.create_tab("https://example.com/", true);
  ASSERT_TRUE(std::holds_alternative<BrowserError>(refused));
  EXPECT_EQ(std::get<BrowserError>(refused).text(), "Maximum tab limit (10) reached");
  EXPECT_EQ(tabs.order().size(), 10u);
  EXPECT_EQ(tabs.active(), "1");
  closed(tabs, "4");
  EXPECT_EQ(created_id(tabs), "11");
}

// close_all_tabs returns the closed ids in tab order and clears the active id. With no active tab,
// the next created tab becomes active even when created inactive.
TEST(BrowserTabManager, IdsContinueAfterCloseAll) {
  BrowserTabManager tabs;
  for (int i = 0; i < 3; ++i) created_id(tabs);
  EXPECT_EQ(tabs.close_all_tabs(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(tabs.order().empty());
  EXPECT_FALSE(tabs.active());
  EXPECT_TRUE(tabs.summaries().empty());
  EXPECT_EQ(created_id(tabs), "4");
  EXPECT_EQ(tabs.active(), "4");
}

// An inactive tab is appended at the end, and its summary index is its position in the order
// (third tab, index 2).
TEST(BrowserTabManager, InactiveCreationKeepsTheActiveTabAndAppends) {
  BrowserTabManager tabs;
  created_id(tabs);
  created_id(tabs);
  created_id(tabs, "https://example.org/", false);
  EXPECT_EQ(tabs.active(), "1");
  const auto summaries = tabs.summaries();
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_FALSE(summaries[2].active);
  EXPECT_EQ(summaries[2].index, 2u);
  created_id(tabs, "https://example.net/", true);
  EXPECT_EQ(tabs.active(), "4");
}

// With tabs 1 to 3 and tab 1 active, closing 1 makes the last remaining tab, 3, active and returns
// it. Closing 2 or 3 returns nothing and leaves 1 active. Closing the only tab leaves no active
// tab, and closing it again is an error.
TEST(BrowserTabManager, ClosingPicksTheLastOpenTabOnlyWhenTheActiveOneCloses) {
  struct Case {
    std::string close;
    std::optional<std::string> returned;
    std::optional<std::string> active_after;
  };
  for (const Case& c : {Case{"1", "3", "3"}, Case{"2", std::nullopt, "1"}, Case{"3", std::nullopt, "1"}}) {
    BrowserTabManager tabs;
    for (int i = 0; i < 3; ++i) created_id(tabs);
    EXPECT_EQ(closed(tabs, c.close), c.returned) << c.close;
    EXPECT_EQ(tabs.active(), c.active_after) << c.close;
    EXPECT_EQ(tabs.order().size(), 2u);
  }
  BrowserTabManager single;
  created_id(single);
  EXPECT_EQ(closed(single, "1"), std::nullopt);
  EXPECT_FALSE(single.active());
  auto missing = single.close_tab("1");
  ASSERT_TRUE(std::holds_alternative<BrowserError>(missing));
  EXPECT_EQ(std::get<BrowserError>(missing).text(), "Tab not found: 1");
}

TEST(BrowserTabManager, ActivationChangesOnlyTheActiveIdAndRefusesUnknownIds) {
  BrowserTabManager tabs;
  for (int i = 0; i < 3; ++i) created_id(tabs);
  // activate_tab returns an error only on failure, so an empty result means success; the tab order
  // is not touched.
  EXPECT_FALSE(tabs.activate_tab("2"));
  EXPECT_EQ(tabs.active(), "2");
  EXPECT_EQ(tabs.order(), (std::vector<std::string>{"1", "2", "3"}));
  auto refused = tabs.activate_tab("9");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(), "Tab not found: 9");
  EXPECT_EQ(tabs.active(), "2");
}

TEST(BrowserTabManager, NavigationUpdatesDriveTheSummaryStatus) {
  BrowserTabManager tabs;
  created_id(tabs);
  EXPECT_EQ(tabs.summaries()[0].status, "loading");
  // update_tab_navigation replaces the URL and title, and its flag drives the summary status. An
  // unknown id is refused and no tab is created for it.
  EXPECT_FALSE(tabs.update_tab_navigation("1", "https://example.com/next", "Next", false));
  EXPECT_EQ(*tabs.find("1"), (BrowserTab{"1", "https://example.com/next", "Next", false}));
  EXPECT_EQ(tabs.summaries()[0].status, "complete");
  auto refused = tabs.update_tab_navigation("7", "https://evil.example/", "x", false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(), "Tab not found: 7");
  EXPECT_EQ(tabs.find("7"), nullptr);
  EXPECT_EQ(tabs.order().size(), 1u);
}

// The tab list travels as a JSON string inside a BROWSER_EVAL_RESULT with an empty tabId. An empty
// registry gives "[]". Each entry shows the current URL and title with quotes escaped, plus its
// active flag, status and index.
TEST(Replies, TabListIsCompactJsonInTabOrderWithEmptyTabId) {
  BrowserTabManager tabs;
  EXPECT_EQ(ipc::serialize_command(tab_list_reply("r1", tabs)),
            R"({"type":"BROWSER_EVAL_RESULT","requestId":"r1","tabId":"","result":"[]","error":null})");
  created_id(tabs, "https://example.com/");
  created_id(tabs, "https://example.org/\"q\"");
  tabs.update_tab_navigation("2", "https://example.org/", "T \"2\"", false);
  auto reply = tab_list_reply("r2", tabs);
  const auto* result = reply.get_if<ipc::IpcCommand::BrowserEvalResult>();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->tab_id, "");
  EXPECT_EQ(result->error, std::nullopt);
  EXPECT_EQ(result->result,
            R"([{"id":"1","url":"https://example.com/","title":"","active":true,"status":"loading","index":0},)"
            R"({"id":"2","url":"https://example.org/","title":"T \"2\"","active":false,"status":"complete","index":1}])");
}

// Success with a value fills only result, and success without one leaves both fields null. A
// failure fills only error.
TEST(Replies, OutcomeCarriesResultOrErrorNeverBoth) {
  EXPECT_EQ(ipc::serialize_command(outcome_reply("r", "3", Outcome::success(kSuccessResult))),
            R"({"type":"BROWSER_EVAL_RESULT","requestId":"r","tabId":"3","result":"{\"success\":true}","error":null})");
  EXPECT_EQ(ipc::serialize_command(outcome_reply("r", "3", Outcome::success())),
            R"({"type":"BROWSER_EVAL_RESULT","requestId":"r","tabId":"3","result":null,"error":null})");
  EXPECT_EQ(ipc::serialize_command(outcome_reply("r", "", Outcome::failure("Tab not found: 3"))),
            R"({"type":"BROWSER_EVAL_RESULT","requestId":"r","tabId":"","result":null,"error":"Tab not found: 3"})");
}

// The id and URL are echoed verbatim, unnormalised; active and index are looked up in the
// registry. An unknown id gets false and index 0.
TEST(Replies, TabCreatedTakesActiveAndIndexFromTheRegistry) {
  BrowserTabManager tabs;
  created_id(tabs);
  created_id(tabs, "HTTPS://Example.com", false);
  EXPECT_EQ(tab_created_reply("q", tabs, "2", "HTTPS://Example.com"),
            ipc::IpcCommand(ipc::IpcCommand::BrowserTabCreated{"q", "2", "HTTPS://Example.com", "", false, 1}));
  EXPECT_EQ(tab_created_reply("q", tabs, "1", "u"),
            ipc::IpcCommand(ipc::IpcCommand::BrowserTabCreated{"q", "1", "u", "", true, 0}));
  EXPECT_EQ(tab_created_reply("q", tabs, "99", "u"),
            ipc::IpcCommand(ipc::IpcCommand::BrowserTabCreated{"q", "99", "u", "", false, 0}));
}

TEST(Replies, ScreenshotIsAlwaysRefused) {
  EXPECT_EQ(ipc::serialize_command(screenshot_unimplemented_reply("s", "2")),
            R"({"type":"BROWSER_SCREENSHOT_RESULT","requestId":"s","tabId":"2","dataUrl":null,"width":null,)"
            R"("height":null,"error":"Screenshot capture not yet implemented"})");
}

// A tab request refused for a field past its bound is answered with the
// field's refusal; its id and tab id go back unless the tab id was the field.
TEST(Replies, OversizedFieldsAreAnsweredWithTheFieldsRefusal) {
  using E = ipc::IpcEvent;
  // Marks a copy of the event as having the given field over its limit, with the limit taken from
  // ipc::field_limit.
  auto with = [](E event, std::string_view key) {
    event.oversized = E::OversizedField{key, ipc::field_limit(key)};
    return event;
  };
  // Tab-request refusals name each field's limit: url 2 MiB, tabId 64 bytes, script 16 MiB. The
  // refusal keeps the request id, and keeps the tab id unless the tab id was the oversized field.
  EXPECT_EQ(oversized_field_reply(with(E::BrowserNavigate{"r1", "3", ""}, "url")),
            std::optional<ipc::IpcCommand>(ipc::IpcCommand::BrowserEvalResult{
                "r1", "3", std::nullopt, "Field `url` is longer than 2 MiB"}));
  EXPECT_EQ(oversized_field_reply(with(E::BrowserCreateTab{"r2", "", true, false}, "url")),
            std::optional<ipc::IpcCommand>(ipc::IpcCommand::BrowserEvalResult{
                "r2", "", std::nullopt, "Field `url` is longer than 2 MiB"}));
  EXPECT_EQ(oversized_field_reply(with(E::BrowserEvalScript{"r3", "", "1"}, "tabId")),
            std::optional<ipc::IpcCommand>(ipc::IpcCommand::BrowserEvalResult{
                "r3", "", std::nullopt, "Field `tabId` is longer than 64 bytes"}));
  EXPECT_EQ(oversized_field_reply(with(E::BrowserEvalScript{"r4", "2", ""}, "script")),
            std::optional<ipc::IpcCommand>(ipc::IpcCommand::BrowserEvalResult{
                "r4", "2", std::nullopt, "Field `script` is longer than 16 MiB"}));
  // No answer for what is no tab request, nor for an event within its bounds.
  EXPECT_EQ(oversized_field_reply(with(E::WindowControl{""}, "action")), std::nullopt);
  EXPECT_EQ(oversized_field_reply(E::BrowserNavigate{"r5", "3", "https://a.example/"}), std::nullopt);
}

}  // namespace
}  // namespace velmor::browser
