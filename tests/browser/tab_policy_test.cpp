/*
 * Tests the URL policy for built-in browser tabs. `check_tab_url` and `check_frame_navigation` are
 * run against a `RelayIdentity` built from fixed relay ports, machine addresses and a host name,
 * and each refused URL must produce an exact error text. Further tests check how the identity
 * normalises its inputs, which addresses count as this machine, when the app's own pages are
 * refused, and the warnings logged for downloads and popups. `LogCapture` collects the log lines
 * so a test can count or search them.
 */
#include <gtest/gtest.h>

#include "browser/tab_policy.hpp"
#include "support/log_capture.hpp"

namespace velmor::browser {
namespace {

// One message is shared by every refusal of a relay port, whatever spelling of the host reaches
// it.
constexpr const char* kRelay = "The built-in browser does not open the app's own relay";

// Each helper expects its text to parse as the named address family; if the other family comes
// back, std::get throws std::bad_variant_access.
Ipv4 v4(const char* text) { return std::get<Ipv4>(*parse_host(text, true)); }
Ipv6 v6(const char* text) { return std::get<Ipv6>(*parse_host(text, true)); }

// Relay on ports 3847 and 3848. The address list includes an IPv4-mapped IPv6 address. The host
// name has mixed case and a trailing dot, and there is no app page URL. The table below relies on
// the derived names desk-01, desk-01.local and desk-01.example.org.
RelayIdentity identity() {
  return RelayIdentity::from_parts({3847, 3848}, std::vector<IpAddress>{v4("192.168.1.20"), v6("[fe80::1234]"),
                                                                          v6("[::ffff:10.0.0.5]")},
                                   "Desk-01.example.org.", std::nullopt);
}

// A case with a null error must be accepted by both checks; a case with an error must be refused
// with exactly that text.
struct PolicyCase {
  const char* url;
  const char* error;  // nullptr: allowed
};

// Only the relay's ports are refused on loopback, wildcard and this machine's addresses and names;
// other ports there, such as 8080 or 80, stay open. The relay cases spell loopback as short,
// single-number, hex, octal, percent-encoded and fullwidth forms, and as mapped IPv6. App-internal
// hosts are reported lowercased with trailing dots trimmed, so X.LocalHost.. appears as
// x.localhost.
TEST(TabPolicy, CheckTabUrlTable) {
  const PolicyCase cases[] = {
      {"about:blank", nullptr},
      {"https://example.com/", nullptr},
      {"http://127.0.0.1:8080/", nullptr},
      {"http://localhost/", nullptr},
      {"http://192.168.1.20:8080/", nullptr},
      {"http://desk-01:80/", nullptr},
      {"http://[::1]:9000/", nullptr},
      {"about:blank#top", "The built-in browser opens only http(s) pages, not about: URLs"},
      {"about:srcdoc", "The built-in browser opens only http(s) pages, not about: URLs"},
      {"ftp://example.com/", "The built-in browser opens only http(s) pages, not ftp: URLs"},
      {"file:///etc/passwd", "The built-in browser opens only http(s) pages, not file: URLs"},
      {"javascript:alert(1)", "The built-in browser opens only http(s) pages, not javascript: URLs"},
      {"data:text/html,x", "The built-in browser opens only http(s) pages, not data: URLs"},
      {"velmor-app://localhost/index.html", "The built-in browser opens only http(s) pages, not velmor-app: URLs"},
      {"not a url", "Not a valid URL (relative URL without a base): not a url"},
      {"http://[::1", "Not a valid URL (invalid IPv6 address): http://[::1"},
      {"http://", "Not a valid URL (empty host): http://"},
      {"http://app.localhost/", "The built-in browser does not open app-internal hosts (app.localhost)"},
      {"https://a.b.localhost.:443/", "The built-in browser does not open app-internal hosts (a.b.localhost)"},
      {"http://X.LocalHost..:9999/", "The built-in browser does not open app-internal hosts (x.localhost)"},
      // The relay's ports on this machine, however it is spelled.
      {"http://127.0.0.1:3847/", kRelay},
      {"https://[::1]:3848/", kRelay},
      {"http://0.0.0.0:3847/", kRelay},
      {"http://0:3847/", kRelay},
      {"http://[::]:3847/", kRelay},
      {"http://127.1:3847/", kRelay},
      {"http://127.255.255.254:3847/", kRelay},
      {"http://2130706433:3847/", kRelay},
      {"http://0x7f000001:3847/", kRelay},
      {"http://0177.0.0.1:3847/", kRelay},
      {"http://0x7f.1:3847/", kRelay},
      {"http://127.0.0.1.:3847/", kRelay},
      {"http://%31%32%37.0.0.1:3847/", kRelay},
      {"http://１２７．０．０．１:3847/", kRelay},
      {"http://[::ffff:127.0.0.1]:3847/", kRelay},
      {"http://[::ffff:7f00:1]:3847/", kRelay},
      {"http://[::ffff:0.0.0.0]:3847/", kRelay},
      {"http://LOCALHOST:3847/", kRelay},
      {"http://localhost.:3847/", kRelay},
      {"http://localhost...:3848/", kRelay},
      {"http://lo%63alhost:3847/", kRelay},
      {"http://ｌｏｃａｌｈｏｓｔ:3847/", kRelay},
      {"http://user:pw@localhost:3847/", kRelay},
      {"http:localhost:3847", kRelay},
      {"http://192.168.1.20:3847/", kRelay},
      {"http://[::ffff:192.168.1.20]:3847/", kRelay},
      {"http://3232235796:3847/", kRelay},
      {"http://[fe80::1234]:3848/", kRelay},
      {"http://10.0.0.5:3847/", kRelay},
      {"http://desk-01:3847/", kRelay},
      {"http://DESK-01.local:3847/", kRelay},
      {"http://desk-01.local.:3847/", kRelay},
      {"http://desk-01.example.org:3847/", kRelay},
      {"https://desk-01.example.org:3848/", kRelay},
  };
  // Built once so every case is judged against the same ports, addresses and names.
  const RelayIdentity id = identity();
  for (const auto& c : cases) {
    auto checked = check_tab_url(c.url, id);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.url << ": " << checked.error().text();
      EXPECT_TRUE(check_frame_navigation(c.url, id)) << c.url;
    } else {
      // Stops at the first URL that is wrongly allowed and prints the normalised form it was
      // accepted as.
      ASSERT_FALSE(checked) << c.url << " allowed as " << checked->serialize();
      EXPECT_EQ(checked.error().text(), c.error) << c.url;
      // Navigations inside a tab also take srcdoc and data: documents.
      const std::string_view url = c.url;
      // Frame navigation accepts about:srcdoc and data: documents, so only the other refused URLs
      // must be refused there too.
      if (url != "about:srcdoc" && !url.starts_with("data:")) {
        EXPECT_FALSE(check_frame_navigation(c.url, id)) << c.url;
      }
    }
  }
}

// The accepted URL is normalised: scheme and host are lowercased, the default port 443 is dropped,
// and the path's dot segments are resolved.
TEST(TabPolicy, CheckedUrlIsTheNormalisedForm) {
  auto checked = check_tab_url("HTTPS://Example.COM:443/a/../b", identity());
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->serialize(), "https://example.com/b");
}

// Frames accept about:srcdoc only without a fragment. They accept data: in any case and blob:
// URLs, but still refuse javascript: and file:.
TEST(TabPolicy, FrameNavigationAllowsSrcdocDataAndBlob) {
  const RelayIdentity id = identity();
  for (const char* url : {"about:srcdoc", "data:text/html,<p>x</p>", "DATA:,x",
                          "blob:https://example.com/0b2e1c6a-1d1e-4c7b-9b1e-2f0e8f9d2a10"}) {
    EXPECT_TRUE(check_frame_navigation(url, id)) << url;
  }
  for (const char* url : {"about:srcdoc#x", "javascript:void(0)", "file:///tmp/x"}) {
    EXPECT_FALSE(check_frame_navigation(url, id)) << url;
  }
}

TEST(TabPolicy, FailedInterfaceListingWarnsAndStillRefusesLoopback) {
  velmor::testing::LogCapture logs;
  // Passing fail(...) as the address list makes from_parts log exactly one warning and leave both
  // addresses and host names empty.
  auto id = RelayIdentity::from_parts({3847}, fail("Operation not permitted"), std::nullopt, std::nullopt);
  EXPECT_EQ(logs.count("Could not list this machine's addresses for the tab policy: Operation not permitted"), 1u);
  EXPECT_TRUE(id.addresses.empty());
  EXPECT_TRUE(id.host_names.empty());
  // Loopback and wildcard spellings are still refused with no interface list. The LAN address
  // below is allowed because the identity no longer knows it.
  for (const char* url : {"http://127.0.0.1:3847/", "http://0.0.0.0:3847/", "http://[::1]:3847/",
                          "http://[::ffff:127.0.0.1]:3847/", "http://localhost:3847/"}) {
    auto checked = check_tab_url(url, id);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error().text(), kRelay);
  }
  EXPECT_TRUE(check_tab_url("http://192.168.1.20:3847/", id));
}

TEST(TabPolicy, IdentityStoresMappedAddressesAsIpv4) {
  auto id = identity();
  ASSERT_EQ(id.addresses.size(), 3u);
  EXPECT_EQ(id.addresses[2], IpAddress(v4("10.0.0.5")));
  EXPECT_EQ(id.host_names, (std::vector<std::string>{"desk-01", "desk-01.local", "desk-01.example.org"}));
}

// hostnames_for trims whitespace, lowercases and drops trailing dots. It then yields the short
// name, the short name plus .local, and the full name when that differs. A name that is blank,
// only dots or starts with a dot yields none.
TEST(TabPolicy, HostNamesForEachShape) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"desk", {"desk", "desk.local"}},
      {"  Desk.Example.ORG..\n", {"desk", "desk.local", "desk.example.org"}},
      {"desk.local", {"desk", "desk.local"}},
      {"DESK.LOCAL.", {"desk", "desk.local"}},
      {"", {}},
      {"   ", {}},
      {"...", {}},
      {".example", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hostnames_for(c.name), c.names) << '"' << c.name << '"';
}

TEST(TabPolicy, IsThisMachine) {
  for (const char* host : {"127.0.0.1", "127.200.1.9", "0.0.0.0", "[::1]", "[::]", "[::ffff:127.0.0.1]",
                           "[::ffff:0.0.0.0]"}) {
    auto parsed = parse_host(host, true);
    ASSERT_TRUE(parsed) << host;
    // Either parsed family is wrapped in IpAddress so one check covers both.
    const IpAddress address = std::holds_alternative<Ipv4>(*parsed) ? IpAddress(std::get<Ipv4>(*parsed))
                                                                   : IpAddress(std::get<Ipv6>(*parsed));
    EXPECT_TRUE(is_this_machine(address)) << host;
  }
  for (const char* host : {"128.0.0.1", "10.0.0.1", "0.0.0.1", "[::2]", "[::127.0.0.1]", "[fe80::1]"}) {
    auto parsed = parse_host(host, true);
    ASSERT_TRUE(parsed) << host;
    const IpAddress address = std::holds_alternative<Ipv4>(*parsed) ? IpAddress(std::get<Ipv4>(*parsed))
                                                                   : IpAddress(std::get<Ipv6>(*parsed));
    EXPECT_FALSE(is_this_machine(address)) << host;
  }
}

// With the third argument false, app_page_url yields nothing. With it true, that origin is refused
// for any host case and any path. A different port or scheme is still allowed, and an identity
// without an app page refuses nothing on that port.
TEST(TabPolicy, AppPagesAreRefusedOnlyWhenServedFromAUrl) {
  EXPECT_FALSE(app_page_url("http://localhost:1420", "../dist", false));
  auto dev = app_page_url("http://localhost:1420", "../dist", true);
  ASSERT_TRUE(dev);
  auto id = RelayIdentity::from_parts({3847}, std::vector<IpAddress>{}, std::nullopt, dev);
  auto refused = check_tab_url("http://LOCALHOST:1420/settings?x=1", id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "The built-in browser does not open the app's own pages (http://localhost:1420)");
  EXPECT_TRUE(check_tab_url("http://localhost:1421/", id));
  EXPECT_TRUE(check_tab_url("https://localhost:1420/", id));
  auto shipped = RelayIdentity::from_parts({3847}, std::vector<IpAddress>{}, std::nullopt, std::nullopt);
  EXPECT_TRUE(check_tab_url("http://localhost:1420/", shipped));
}

// Called without a tab log, each refusal writes one WARN line carrying the URL.
TEST(TabPolicy, DownloadsAndPopupsAreRefusedWithAWarning) {
  velmor::testing::LogCapture logs;
  EXPECT_FALSE(download_allowed("https://example.com/file.zip"));
  deny_new_window("https://example.com/popup");
  EXPECT_EQ(logs.count("WARN"), 2u) << logs.all();
  EXPECT_TRUE(logs.contains("Refused a download in a built-in browser tab: https://example.com/file.zip"));
  EXPECT_TRUE(logs.contains("Denied a popup from a built-in browser tab: https://example.com/popup"));
}

}  // namespace
}  // namespace velmor::browser
