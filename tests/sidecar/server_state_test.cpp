/*
 * Tests ServerState, which folds IPC events into one snapshot and returns whether each event
 * changed it. READY, STOPPED, STATUS and SYNC_STATUS events write fields, and each of the other
 * event kinds listed here returns false and leaves the sampled fields alone. apply_browsers stores
 * a new connected-browser list only when it differs from the stored one, order included. Each test
 * checks both the returned change flag and the stored fields, so a field that is written but not
 * compared, or compared but not written, shows up.
 */
#include "sidecar/server_state.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using E = ipc::IpcEvent;
using ipc::SessionSecret;

// Builds a READY event whose two trailing optional fields are empty; a given secret is wrapped in
// SessionSecret so tests can read back what the state kept.
E::Ready ready(std::uint16_t port, std::uint16_t https_port, std::optional<std::string> secret = std::nullopt) {
  E::Ready event{port, https_port, std::nullopt, std::nullopt};
  if (secret) event.relay_session_secret = SessionSecret(*secret);
  return event;
}

// Base STATUS in field order: running, extension connected, two clients, HTTPS on, HTTPS port
// 3848, fingerprint "AA:BB". The edit table below changes one field at a time from this base.
E::Status status() { return E::Status{true, true, 2, true, 3848, "AA:BB"}; }

// Base SYNC_STATUS in field order: extension build, last sync timestamp, thread/skill/attachment
// counts 1, 2, 3, the three has_ flags (true, true, false), then the UI and agent bundle versions.
E::SyncStatus sync() { return E::SyncStatus{"b1", 1700000000000, 1, 2, 3, true, true, false, "ui1", "ag1"}; }

class ServerStateTest : public ::testing::Test {
 protected:
  // Fresh per test; 3847 matches the port the READY tests reuse, so only the running flag can make
  // the first READY a change.
  ServerState state{3847};
};

TEST_F(ServerStateTest, StartsWithEveryFieldAtItsInitialValue) {
  ServerState fresh(4000);
  EXPECT_EQ(fresh.port, 4000);
  EXPECT_EQ(state.port, 3847);
  EXPECT_FALSE(state.running);
  EXPECT_FALSE(state.https_port);
  EXPECT_FALSE(state.relay_session_secret);
  EXPECT_FALSE(state.cert_fingerprint || state.extension_build || state.ui_assets_version ||
               state.agent_bundle_version || state.local_session_tier);
  EXPECT_TRUE(state.browsers.empty());
  // The counters are unsigned, so their sum is zero only when every one is zero; one comparison
  // covers all nine.
  EXPECT_EQ(state.last_sync_timestamp + state.storage_bytes + state.client_count + state.threads_count +
                state.skills_count + state.attachments_count + state.storage_threads + state.storage_attachments +
                state.storage_skills,
            0u);
  EXPECT_FALSE(state.extension_connected || state.https_enabled || state.has_settings || state.has_ui_assets ||
               state.has_agent_bundle);
}

TEST_F(ServerStateTest, ReadyMarksRunningAndStoresPortsAndSecret) {
  // The first READY changes the state even on the default port.
  EXPECT_TRUE(state.apply_event(ready(3847, 3848, "s1")));
  EXPECT_TRUE(state.running);
  EXPECT_EQ(state.port, 3847);
  EXPECT_EQ(state.https_port, 3848);
  EXPECT_EQ(state.relay_session_secret->expose(), "s1");

  // Same ports while running: no change, yet a new secret is stored.
  EXPECT_FALSE(state.apply_event(ready(3847, 3848, "s2")));
  EXPECT_EQ(state.relay_session_secret->expose(), "s2");
  // Without a secret the previous one stays.
  EXPECT_FALSE(state.apply_event(ready(3847, 3848)));
  EXPECT_EQ(state.relay_session_secret->expose(), "s2");

  // A change in either port alone is reported, whatever the secret.
  EXPECT_TRUE(state.apply_event(ready(4000, 3848)));
  EXPECT_EQ(state.port, 4000);
  EXPECT_TRUE(state.apply_event(ready(4000, 4001)));
  EXPECT_EQ(state.https_port, 4001);
}

TEST_F(ServerStateTest, ReadyAfterHttpsPortWasClearedIsAChange) {
  // The STATUS below keeps running true but has no HTTPS port, so it clears the stored 3848; the
  // next READY naming 3848 differs again.
  state.apply_event(ready(3847, 3848));
  state.apply_event(E::Status{true, false, 0, false, std::nullopt, std::nullopt});
  EXPECT_TRUE(state.apply_event(ready(3847, 3848)));
}

TEST_F(ServerStateTest, StoppedClearsRunningOnly) {
  state.apply_event(ready(4000, 4001, "s"));
  state.apply_event(status());
  // HTTPS port 3848 comes from the later STATUS, not READY's 4001, and must survive; the second
  // STOPPED finds running already false.
  EXPECT_TRUE(state.apply_event(E::Stopped{}));
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.port, 4000);
  EXPECT_EQ(state.https_port, 3848);
  EXPECT_EQ(state.relay_session_secret->expose(), "s");
  EXPECT_EQ(state.client_count, 2u);
  EXPECT_FALSE(state.apply_event(E::Stopped{}));
}

TEST_F(ServerStateTest, StatusAssignsAllSixAndReportsAnyDifference) {
  EXPECT_TRUE(state.apply_event(status()));
  EXPECT_TRUE(state.running);
  EXPECT_TRUE(state.extension_connected);
  EXPECT_EQ(state.client_count, 2u);
  EXPECT_TRUE(state.https_enabled);
  EXPECT_EQ(state.https_port, 3848);
  EXPECT_EQ(state.cert_fingerprint, "AA:BB");
  EXPECT_FALSE(state.apply_event(status()));

  // Each field alone is a change.
  std::vector<std::function<void(E::Status&)>> edits = {
      [](E::Status& s) { s.is_running = false; },          [](E::Status& s) { s.extension_connected = false; },
      [](E::Status& s) { s.client_count = 3; },            [](E::Status& s) { s.https_enabled = false; },
      [](E::Status& s) { s.https_port = std::nullopt; },   [](E::Status& s) { s.https_port = 1; },
      [](E::Status& s) { s.cert_fingerprint = std::nullopt; }, [](E::Status& s) { s.cert_fingerprint = "AA:BC"; },
  };
  // Each edit runs on its own state seeded with the base, so exactly one field differs. The first
  // apply must report the change and the second, now equal, must not. https_port and
  // cert_fingerprint are each tried both cleared and with a different value.
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(i);
    ServerState s(3847);
    s.apply_event(status());
    E::Status edited = status();
    edits[i](edited);
    EXPECT_TRUE(s.apply_event(edited));
    EXPECT_TRUE(s.apply_event(E::Status(edited)) == false);
  }

  // Absent optional values clear the stored ones; isRunning false needs no STOPPED.
  EXPECT_TRUE(state.apply_event(E::Status{false, true, 2, true, std::nullopt, std::nullopt}));
  // A STATUS alone sets running false, and its empty optionals clear the stored HTTPS port and
  // fingerprint.
  EXPECT_FALSE(state.running);
  EXPECT_FALSE(state.https_port);
  EXPECT_FALSE(state.cert_fingerprint);
}

TEST_F(ServerStateTest, SyncStatusAssignsAllTenAndReportsAnyDifference) {
  EXPECT_TRUE(state.apply_event(sync()));
  EXPECT_EQ(state.extension_build, "b1");
  EXPECT_EQ(state.last_sync_timestamp, 1700000000000u);
  EXPECT_EQ(state.threads_count, 1u);
  EXPECT_EQ(state.skills_count, 2u);
  EXPECT_EQ(state.attachments_count, 3u);
  EXPECT_TRUE(state.has_settings);
  EXPECT_TRUE(state.has_ui_assets);
  EXPECT_FALSE(state.has_agent_bundle);
  EXPECT_EQ(state.ui_assets_version, "ui1");
  EXPECT_EQ(state.agent_bundle_version, "ag1");
  EXPECT_FALSE(state.apply_event(sync()));

  std::vector<std::function<void(E::SyncStatus&)>> edits = {
      [](auto& s) { s.extension_build = std::nullopt; }, [](auto& s) { s.last_sync_timestamp += 1; },
      [](auto& s) { s.threads_count = 9; },              [](auto& s) { s.skills_count = 9; },
      [](auto& s) { s.attachments_count = 9; },          [](auto& s) { s.has_settings = false; },
      [](auto& s) { s.has_ui_assets = false; },          [](auto& s) { s.has_agent_bundle = true; },
      [](auto& s) { s.ui_assets_version = "ui2"; },      [](auto& s) { s.agent_bundle_version = std::nullopt; },
  };
  // Same one-field-at-a-time check for all ten SYNC_STATUS fields; optional versions are tried as
  // cleared and as changed.
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(i);
    ServerState s(3847);
    s.apply_event(sync());
    E::SyncStatus edited = sync();
    edits[i](edited);
    EXPECT_TRUE(s.apply_event(edited));
    EXPECT_FALSE(s.apply_event(edited));
  }
  // A default SYNC_STATUS differs from the seeded values and empties both stored version strings,
  // so absent optionals clear here as in STATUS.
  EXPECT_TRUE(state.apply_event(E::SyncStatus{}));
  EXPECT_FALSE(state.extension_build);
  EXPECT_FALSE(state.ui_assets_version);
}

TEST_F(ServerStateTest, OtherEventsChangeNothing) {
  // Seeds every field group first, so a stray write by another event kind would be visible.
  state.apply_event(ready(3847, 3848, "s"));
  state.apply_event(status());
  state.apply_event(sync());
  const std::vector<E> others = {
      E::Error{"e"},
      E::VoiceTranscription{"t", 1},
      E::WindowControl{"float"},
      E::McpServers{},
      E::McpAllServersStopped{},
      E::BrowserCreateTab{"r", "u", true, false},
      E::BrowserCloseTab{"r", "1"},
      E::BrowserNavigate{"r", "1", "u"},
      E::BrowserGoBack{"r", "1"},
      E::BrowserGoForward{"r", "1"},
      E::BrowserReload{"r", "1"},
      E::BrowserEvalScript{"r", "1", "s"},
      E::BrowserCaptureScreenshot{"r", "1"},
      E::BrowserActivateTab{"r", "1"},
      E::BrowserGetTabs{"r"},
      E::NotifyUser{"t", "b", std::nullopt},
      E::Unknown{},
  };
  for (const auto& event : others) {
    // The copy is taken before each event; six fields spread across the READY, STATUS and
    // SYNC_STATUS groups are compared. ipc::debug names the event in a failure.
    ServerState before = state;
    EXPECT_FALSE(state.apply_event(event)) << ipc::debug(event);
    EXPECT_EQ(state.running, before.running);
    EXPECT_EQ(state.port, before.port);
    EXPECT_EQ(state.https_port, before.https_port);
    EXPECT_EQ(state.relay_session_secret, before.relay_session_secret);
    EXPECT_EQ(state.client_count, before.client_count);
    EXPECT_EQ(state.last_sync_timestamp, before.last_sync_timestamp);
  }
}

TEST_F(ServerStateTest, ApplyBrowsersReplacesOnlyADifferentList) {
  const ConnectedBrowser a{"a", "chrome", "Chrome", true, 2};
  const ConnectedBrowser b{"b", "firefox", "Firefox", false, 0};
  // An empty list against the initial empty list is equal, so no change.
  EXPECT_FALSE(state.apply_browsers({}));
  EXPECT_TRUE(state.apply_browsers({a, b}));
  EXPECT_EQ(state.browsers, (std::vector<ConnectedBrowser>{a, b}));
  EXPECT_FALSE(state.apply_browsers({a, b}));
  // A reordering alone is a change.
  EXPECT_TRUE(state.apply_browsers({b, a}));
  EXPECT_EQ(state.browsers[0].id, "b");

  // Despite its name, this copy of b is now active; each of is_active, tab_count and name alone
  // counts as a change, as does shrinking the list.
  ConnectedBrowser inactive = b;
  inactive.is_active = true;
  EXPECT_TRUE(state.apply_browsers({inactive, a}));
  ConnectedBrowser more_tabs = a;
  more_tabs.tab_count = 3;
  EXPECT_TRUE(state.apply_browsers({inactive, more_tabs}));
  ConnectedBrowser renamed = a;
  renamed.name = "Chrome ";
  EXPECT_TRUE(state.apply_browsers({inactive, renamed}));
  EXPECT_TRUE(state.apply_browsers({inactive}));
  EXPECT_TRUE(state.apply_browsers({}));
  EXPECT_TRUE(state.browsers.empty());
}

}  // namespace
}  // namespace velmor
