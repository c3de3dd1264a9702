/*
 * Tests for the tray's status polling. Three readers turn relay JSON replies into optional values
 * and refuse any body that does not match the expected shape exactly. poll_tick fetches three
 * relay endpoints through a PollGet function, but only while the relay is running; it folds
 * readable replies into the shared state and returns whether the menu needs rebuilding. FakeRelay
 * answers from a map and records each URL it is asked, so tests can check the order of requests
 * and that nothing is asked while the relay is down.
 */
#include "tray/status_poll.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velmor::tray {
namespace {

// One browser entry in the expected shape, spliced into the list bodies below.
constexpr const char* kBrowser = R"({"id":"b1","type":"chrome","name":"Chrome","isActive":true,"tabCount":2})";

TEST(TrayPollReaders, BrowserList) {
  // A null activeBrowserId reads as an empty optional, not as a failure.
  auto good = read_browser_list(std::string(R"({"browsers":[)") + kBrowser + R"(],"activeBrowserId":null,"count":1})");
  ASSERT_TRUE(good);
  ASSERT_EQ(good->browsers.size(), 1u);
  EXPECT_EQ(good->browsers[0], (ConnectedBrowser{"b1", "chrome", "Chrome", true, 2}));
  EXPECT_FALSE(good->active_browser_id);
  EXPECT_EQ(good->count, 1u);
  // Unknown keys are skipped even when they hold nested arrays and objects.
  auto with_extra = read_browser_list(R"({"browsers":[],"count":0,"activeBrowserId":"x","other":[1,{"a":2}]})");
  ASSERT_TRUE(with_extra);
  EXPECT_EQ(with_extra->active_browser_id, "x");

  // Each body must read as no value at all: a missing or null required field, a count that is
  // negative, fractional or 2^32 (too big for 32 bits), a duplicated key, a wrong type inside an
  // entry, trailing text, a top level that is not an object, or empty input.
  const char* unreadable[] = {
      R"({"browsers":[]})",                                   // no count
      R"({"count":0})",                                       // no browsers
      R"({"browsers":null,"count":0})",                       // required, null is no array
      R"({"browsers":[],"count":-1})",
      R"({"browsers":[],"count":1.0})",
      R"({"browsers":[],"count":4294967296})",
      R"({"browsers":[],"count":0,"count":0})",               // a key given twice
      R"({"browsers":[],"count":0,"activeBrowserId":5})",
      R"({"browsers":[{"id":"b1","type":"chrome","name":"Chrome","isActive":true}],"count":1})",  // no tabCount
      R"({"browsers":[{"id":"b1","id":"b2","type":"t","name":"n","isActive":true,"tabCount":0}],"count":1})",
      R"({"browsers":[{"id":1,"type":"t","name":"n","isActive":true,"tabCount":0}],"count":1})",
      R"({"browsers":[{"id":"b","type":"t","name":"n","isActive":1,"tabCount":0}],"count":1})",
      R"({"browsers":[{"id":"b","type":"t","name":"n","isActive":true,"tabCount":-2}],"count":1})",
      R"({"browsers":[],"count":0} x)",
      R"([])",
      "not json",
      "",
  };
  for (const char* body : unreadable) EXPECT_FALSE(read_browser_list(body)) << body;
}

TEST(TrayPollReaders, StorageStats) {
  struct Case {
    const char* body;
    std::optional<StorageFigures> expected;
  };
  // The figures are given as total bytes, active threads, attachments and skills. An absent or
  // null record reads as zero, but a record present without its count is unreadable. Sizes are
  // allowed 64 bits (8589934592 is read) while counts are limited to 32; 2^64 bytes is refused.
  const Case cases[] = {
      {"{}", StorageFigures{}},
      {R"({"error":"boom"})", StorageFigures{}},  // an error object reads as four absent records
      {R"({"threads":{"activeCount":3},"attachments":{"count":4},"skills":{"count":5},"total":{"sizeBytes":6}})",
       StorageFigures{6, 3, 4, 5}},
      {R"({"threads":null,"total":{"sizeBytes":8589934592}})", StorageFigures{8589934592ull, 0, 0, 0}},
      {R"({"threads":{"activeCount":1,"archived":9}})", StorageFigures{0, 1, 0, 0}},
      {R"({"threads":{}})", std::nullopt},
      {R"({"threads":{"activeCount":4294967296}})", std::nullopt},
      {R"({"skills":{"count":-1}})", std::nullopt},
      {R"({"skills":{"count":2.5}})", std::nullopt},
      {R"({"total":{"sizeBytes":18446744073709551616}})", std::nullopt},
      {R"({"total":5})", std::nullopt},
      {R"({"skills":{"count":1,"count":2}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_storage_stats(c.body), c.expected) << c.body;
}

TEST(TrayPollReaders, LocalSession) {
  // authenticated must be a bool and tier a string or null; null tier reads as an empty optional.
  auto pro = read_local_session(R"({"authenticated":true,"tier":"pro"})");
  ASSERT_TRUE(pro);
  EXPECT_TRUE(pro->authenticated);
  EXPECT_EQ(pro->tier, "pro");
  auto anonymous = read_local_session(R"({"authenticated":false,"tier":null})");
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE(anonymous->tier);
  for (const char* body : {R"({"tier":"pro"})", R"({"authenticated":"yes"})", R"({"authenticated":true,"tier":1})"}) {
    EXPECT_FALSE(read_local_session(body)) << body;
  }
}

TEST(TrayPollReaders, DeepNestingIsRefused) {
  // Ten thousand nested arrays under a key that would otherwise be ignored; the reader refuses the
  // body rather than descending that far.
  std::string deep = R"({"browsers":[],"count":0,"x":)" + std::string(10'000, '[') + std::string(10'000, ']') + "}";
  EXPECT_FALSE(read_browser_list(deep));
}

// A relay answering from a table; records which URLs were asked.
struct FakeRelay {
  std::map<std::string, std::string> replies;
  std::vector<std::string> asked;
  // The returned function captures this, so the relay must outlive it; a URL missing from the
  // table answers nothing, like a failed request.
  PollGet get() {
    return [this](const std::string& url) -> std::optional<std::string> {
      asked.push_back(url);
      auto it = replies.find(url);
      if (it == replies.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Built from a default config and an empty second argument, so state.running starts false.
sidecar::RelayShared make_shared_state() { return sidecar::RelayShared(sidecar::SidecarConfig{}, {}); }

TEST(TrayPollTick, NothingIsAskedWhileTheRelayIsDown) {
  auto shared = make_shared_state();
  FakeRelay relay;
  // The third argument reports a scheme flip: with the relay down, the result is true only when
  // the flip is set.
  EXPECT_FALSE(poll_tick(shared, relay.get(), false));
  EXPECT_TRUE(poll_tick(shared, relay.get(), true));  // a scheme flip still rebuilds
  EXPECT_TRUE(relay.asked.empty());
}

TEST(TrayPollTick, FoldsRepliesAndReportsChangesOnly) {
  auto shared = make_shared_state();
  shared.state.running = true;
  shared.state.port = 4000;
  FakeRelay relay;
  const std::string base = "http://127.0.0.1:4000";
  relay.replies[base + "/api/browsers"] = std::string(R"({"browsers":[)") + kBrowser + R"(],"count":1})";
  relay.replies[base + "/api/storage-stats"] = R"({"total":{"sizeBytes":2048}})";
  relay.replies[base + "/api/local-session"] = R"({"authenticated":true,"tier":"Pro"})";

  EXPECT_TRUE(poll_tick(shared, relay.get(), false));
  EXPECT_EQ(relay.asked, (std::vector<std::string>{base + "/api/browsers", base + "/api/storage-stats",
                                                    base + "/api/local-session"}));
  EXPECT_EQ(shared.state.browsers.size(), 1u);
  EXPECT_EQ(shared.state.storage_bytes, 2048u);
  // The tier is stored as given, case included.
  EXPECT_EQ(shared.state.local_session_tier, "Pro");

  // The same replies again: nothing to rebuild.
  EXPECT_FALSE(poll_tick(shared, relay.get(), false));

  // Each kind of change alone counts.
  relay.replies[base + "/api/local-session"] = R"({"authenticated":true,"tier":"pro"})";
  // A change of case alone in the tier counts as a change.
  EXPECT_TRUE(poll_tick(shared, relay.get(), false));
  relay.replies[base + "/api/local-session"] = R"({"authenticated":false,"tier":"pro"})";
  // authenticated false clears the stored tier even though the reply names one.
  EXPECT_TRUE(poll_tick(shared, relay.get(), false));
  EXPECT_FALSE(shared.state.local_session_tier);
  // An empty tier is a value, different from no tier.
  relay.replies[base + "/api/local-session"] = R"({"authenticated":true,"tier":""})";
  EXPECT_TRUE(poll_tick(shared, relay.get(), false));
  EXPECT_EQ(shared.state.local_session_tier, "");
  // An empty stats object reads as all zeros, which differs from the 2048 bytes stored before.
  relay.replies[base + "/api/storage-stats"] = "{}";
  EXPECT_TRUE(poll_tick(shared, relay.get(), false));
  EXPECT_EQ(shared.state.storage_bytes, 0u);

  // Unreadable or failed replies leave what was stored.
  relay.replies[base + "/api/browsers"] = R"({"browsers":[]})";
  relay.replies[base + "/api/local-session"] = R"({"tier":"x"})";
  relay.replies.erase(base + "/api/storage-stats");
  // Two unreadable bodies and one missing reply leave every stored field as it was and ask for no
  // rebuild.
  EXPECT_FALSE(poll_tick(shared, relay.get(), false));
  EXPECT_EQ(shared.state.browsers.size(), 1u);
  EXPECT_EQ(shared.state.local_session_tier, "");

  // An emptied list is a change, and so is a flip with nothing else.
  relay.replies[base + "/api/browsers"] = R"({"browsers":[],"count":0})";
  EXPECT_TRUE(poll_tick(shared, relay.get(), false));
  EXPECT_TRUE(shared.state.browsers.empty());
  // The replies are unchanged, so only the flip makes this tick return true.
  EXPECT_TRUE(poll_tick(shared, relay.get(), true));
}

}  // namespace
}  // namespace velmor::tray
