/*
 * Tests the tray menu's text formatters against a ServerState that fresh() builds with HTTP port
 * 3847: the status, version, sync, storage, certificate, network and Wake-on-LAN lines, the byte
 * and age texts, and the Home Hub and browser titles. Each test sets only the state fields a line
 * reads and compares the exact text. Most checks run through a table of cases, with the case's
 * name or input streamed into the failure message.
 */
#include "tray/formatters.hpp"

#include <gtest/gtest.h>

namespace velmor::tray {
namespace {

// 3847 is the port the status and network lines show for HTTP.
ServerState fresh() { return ServerState(3847); }

TEST(TrayFormatters, StatusLine) {
  struct Case {
    bool running, https;
    std::optional<std::uint16_t> https_port;
    std::string expected;
  };
  // The HTTPS port appears only when HTTPS is enabled and its port is known; a stopped server
  // shows neither.
  const Case cases[] = {
      {false, true, 3848, "Status: Stopped"},
      {true, false, std::nullopt, "Status: Running on port 3847"},
      {true, false, 3848, "Status: Running on port 3847"},  // a known port without HTTPS on
      {true, true, std::nullopt, "Status: Running on port 3847"},
      {true, true, 3848, "Status: Running on port 3847 (HTTPS: 3848)"},
  };
  for (const auto& c : cases) {
    auto s = fresh();
    s.running = c.running;
    s.https_enabled = c.https;
    s.https_port = c.https_port;
    EXPECT_EQ(format_status_line(s), c.expected);
  }
}

TEST(TrayFormatters, VersionLine) {
  auto s = fresh();
  EXPECT_EQ(format_version_line("0.1.0", s), "Server: 0.1.0");
  s.agent_bundle_version = "2.0";
  EXPECT_EQ(format_version_line("0.1.0", s), "Server: 0.1.0 | Agent: 2.0");
  s.ui_assets_version = "1.5";
  // Missing parts are left out, and UI comes before Agent.
  EXPECT_EQ(format_version_line("0.1.0", s), "Server: 0.1.0 | UI: 1.5 | Agent: 2.0");
}

TEST(TrayFormatters, SyncAges) {
  // Under 5 s the age is "now"; after that it is whole seconds, minutes or hours rounded down
  // (59999 gives 59s, 3599999 gives 59m), and hours never roll into days: 3 days give 72h.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "now"},         {4'999, "now"},        {5'000, "5s"},          {59'999, "59s"},
      {60'000, "1m"},     {3'599'999, "59m"},    {3'600'000, "1h"},      {3 * 86'400'000ull, "72h"},
  };
  for (const auto& [age, expected] : cases) EXPECT_EQ(format_sync_age(age), expected) << age;
}

TEST(TrayFormatters, SyncText) {
  const std::uint64_t now = 1'700'000'000'000;
  auto s = fresh();
  // Neither connected nor built gives "Not synced"; connected without a build gives "Waiting for
  // data...".
  EXPECT_EQ(format_sync_text(s, now), "Not synced");
  s.extension_connected = true;
  EXPECT_EQ(format_sync_text(s, now), "Waiting for data...");

  s.extension_build = "1.4.2";
  EXPECT_EQ(format_sync_text(s, now), "1.4.2 []");
  s.extension_connected = false;  // a build is shown whatever the link says
  s.threads_count = 12;
  s.skills_count = 3;
  s.has_settings = true;
  s.has_ui_assets = true;
  s.last_sync_timestamp = now - 90'000;
  // Traced: 12t/3s, attachments left out while zero, cfg for settings, UI for assets, and an age
  // of 90000 ms gives 1m.
  EXPECT_EQ(format_sync_text(s, now), "1.4.2 [12t/3s/cfg UI 1m]");

  s.attachments_count = 7;
  s.has_agent_bundle = true;
  s.last_sync_timestamp = now + 60'000;  // in the future
  // A timestamp in the future gives "now", not a negative age.
  EXPECT_EQ(format_sync_text(s, now), "1.4.2 [12t/3s/7a/cfg UI Agent now]");

  auto flags_only = fresh();
  flags_only.extension_build = "b";
  flags_only.has_agent_bundle = true;
  EXPECT_EQ(format_sync_text(flags_only, now), "b [Agent]");
}

TEST(TrayFormatters, Bytes) {
  // Units step by 1024 with one decimal: 1.25 KB rounds to 1.2, 1048575 bytes is 1023.999 KB,
  // which shows as 1024.0 KB rather than MB, and GB is the largest unit (5 TiB gives 5120.0 GB).
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1'023, "1023 B"},
      {1'024, "1.0 KB"},
      {1'280, "1.2 KB"},  // halfway: to the even digit
      {1'536, "1.5 KB"},
      {3'840, "3.8 KB"},
      {1'048'575, "1024.0 KB"},
      {1'048'576, "1.0 MB"},
      {1'073'741'824, "1.0 GB"},
      {5ull << 40, "5120.0 GB"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(format_bytes(bytes), expected) << bytes;
}

TEST(TrayFormatters, StorageLine) {
  auto s = fresh();
  // The line shows "--" until storage_threads is set; after that, unset byte and other counts show
  // as 0.
  EXPECT_EQ(format_storage_line(s), "Storage: --");
  s.storage_threads = 2;
  EXPECT_EQ(format_storage_line(s), "Storage: 0 B (2 threads, 0 attachments, 0 skills)");
  s.storage_bytes = 1'536;
  s.storage_attachments = 1;
  s.storage_skills = 4;
  EXPECT_EQ(format_storage_line(s), "Storage: 1.5 KB (2 threads, 1 attachments, 4 skills)");
}

TEST(TrayFormatters, CertificateLine) {
  auto s = fresh();
  s.cert_fingerprint = "AB";
  // The certificate text appears only with HTTPS on; the fingerprint is cut to 20 bytes, and "..."
  // is added even when it is shorter.
  EXPECT_EQ(format_cert_line(s), "HTTPS: Not available");
  s.https_enabled = true;
  s.cert_fingerprint.reset();
  EXPECT_EQ(format_cert_line(s), "Certificate: Unknown...");
  s.cert_fingerprint = std::string(64, 'f');
  EXPECT_EQ(format_cert_line(s), "Certificate: ffffffffffffffffffff...");
  s.cert_fingerprint = "01234567";
  EXPECT_EQ(format_cert_line(s), "Certificate: 01234567...");
  // Byte 20 falls inside "é" (two bytes at 19 and 20): the cut goes before it.
  s.cert_fingerprint = std::string(19, 'a') + "\xC3\xA9" + "zz";
  EXPECT_EQ(format_cert_line(s), "Certificate: " + std::string(19, 'a') + "...");
}

TEST(TrayFormatters, HomeHubTitle) {
  struct Case {
    bool enabled, login, awake;
    const char* expected;
  };
  // A disabled hub gives the plain title; with neither flag it is "(Active)", otherwise the flags
  // in the order Auto-start, Awake.
  const Case cases[] = {
      {false, true, true, "Home Hub"},
      {true, false, false, "Home Hub (Active)"},
      {true, true, false, "Home Hub (Auto-start)"},
      {true, false, true, "Home Hub (Awake)"},
      {true, true, true, "Home Hub (Auto-start, Awake)"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_home_hub_title(c.enabled, c.login, c.awake), c.expected);
}

TEST(TrayFormatters, Browsers) {
  EXPECT_EQ(format_browsers_title(0), "Browsers: None");
  EXPECT_EQ(format_browsers_title(1), "Browsers: 1 connected");
  EXPECT_EQ(format_browsers_title(3), "Browsers: 3 connected");
  // No tabs gives just the name; one tab uses the singular "tab".
  const std::pair<std::uint32_t, const char*> cases[] = {{0, "Chrome"}, {1, "Chrome (1 tab)"}, {2, "Chrome (2 tabs)"}};
  for (const auto& [tabs, expected] : cases) {
    EXPECT_EQ(format_browser_label(ConnectedBrowser{"b1", "chrome", "Chrome", true, tabs}), expected);
  }
}

TEST(TrayFormatters, NetworkAndWakeOnLanLines) {
  auto s = fresh();
  // An HTTPS port while HTTPS is off still shows the HTTP port; HTTPS on without a known port also
  // falls back to 3847, without "(HTTPS)".
  s.https_port = 3848;
  EXPECT_EQ(format_network_line(s, "192.168.1.5"), "Network: 192.168.1.5:3847");
  s.https_enabled = true;
  EXPECT_EQ(format_network_line(s, "192.168.1.5"), "Network: 192.168.1.5:3848 (HTTPS)");
  s.https_port.reset();
  EXPECT_EQ(format_network_line(s, "192.168.1.5"), "Network: 192.168.1.5:3847");
  // The MAC address is added in parentheses only when one is given.
  EXPECT_EQ(format_wol_line("10.0.0.2", std::nullopt), "Wake-on-LAN: 10.0.0.2");
  EXPECT_EQ(format_wol_line("10.0.0.2", "AA:BB:CC:DD:EE:0F"), "Wake-on-LAN: 10.0.0.2 (AA:BB:CC:DD:EE:0F)");
}

}  // namespace
}  // namespace velmor::tray
