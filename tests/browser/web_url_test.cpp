// Hosts as the web engine reads them: every row is a spelling the engine
// turns into the given host, or refuses.
#include <gtest/gtest.h>

#include "browser/web_url.hpp"

namespace velmor::browser {
namespace {

struct UrlCase {
  const char* input;
  const char* serialized;  // nullptr: the parse fails with `error`
  const char* error = "";
};

TEST(WebUrl, ParsesAndSerialisesLikeTheEngine) {
  const UrlCase cases[] = {
      {"https://Example.COM", "https://example.com/"},
      {"  http://example.com/a b?c d#e f\n", "http://example.com/a%20b?c%20d#e%20f"},
      {"ht\ttp://exa\nmple.com/", "http://example.com/"},
      {"http:example.com/x", "http://example.com/x"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"https://example.com:443/", "https://example.com/"},
      {"http://example.com:0080/", "http://example.com/"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://u:p@example.com/", "http://u:p@example.com/"},
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://example.com/%2e%2E/x", "http://example.com/x"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://EXAMPLE.com./", "http://example.com./"},
      {"http://bücher.example/", "http://xn--bcher-kva.example/"},
      {"http://ＥＸＡＭＰＬＥ．com/", "http://example.com/"},
      // UTS 46 as the URL Standard uses it: symbols that IDNA2008 disallows
      // are fine, deviation characters are kept (nontransitional), hyphens
      // anywhere and STD3-invalid ASCII pass, joiners and bidi are checked.
      {"http://☃.net/", "http://xn--n3h.net/"},
      {"http://xn--ls8h.la/", "http://xn--ls8h.la/"},
      {"http://XN--LS8H.la/", "http://xn--ls8h.la/"},
      {"http://\xF0\x9F\x92\xA9.la/", "http://xn--ls8h.la/"},
      {"http://faß.de/", "http://xn--fa-hia.de/"},
      {"http://Faß.DE/", "http://xn--fa-hia.de/"},
      {"http://-ü.example/", "http://xn----eha.example/"},
      {"http://ab--ü.example/", "http://xn--ab---3ra.example/"},
      {"http://ü.a_b.example/", "http://xn--tda.a_b.example/"},
      {"http://\xD7\x90" "1.com/", "http://xn--1-zhc.com/"},
      {"http://a\xE2\x80\x8D" "b.example/", nullptr, "invalid international domain name"},
      {"http://a\xD7\x90.example/", nullptr, "invalid international domain name"},
      {"http://xn--a.example/", nullptr, "invalid international domain name"},
      {"http://ü<.example/", nullptr, "invalid domain character"},
      {"about:blank", "about:blank"},
      {"ABOUT:blank", "about:blank"},
      {"about:blank#x", "about:blank#x"},
      {"data:text/html,<b>x</b>", "data:text/html,<b>x</b>"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"ftp://files.example/pub", "ftp://files.example/pub"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"velmor-app://localhost/index.html", "velmor-app://localhost/index.html"},
      {"http://[::1]:3847/", "http://[::1]:3847/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[ABCD::]/", "http://[abcd::]/"},
      {"example.com", nullptr, "relative URL without a base"},
      {"/relative/path", nullptr, "relative URL without a base"},
      {"", nullptr, "relative URL without a base"},
      {"http://", nullptr, "empty host"},
      {"http://:80/", nullptr, "empty host"},
      {"http:///x", "http://x/"},
      {"http://example.com:65536/", nullptr, "invalid port number"},
      {"http://example.com:8o/", nullptr, "invalid port number"},
      {"http://[::1/", nullptr, "invalid IPv6 address"},
      {"http://[1::2::3]/", nullptr, "invalid IPv6 address"},
      {"http://[::ffff:127.0.0.256]/", nullptr, "invalid IPv6 address"},
      {"http://exa mple.com/", nullptr, "invalid domain character"},
      {"http://exa%20mple.com/", nullptr, "invalid domain character"},
      {"http://a<b/", nullptr, "invalid domain character"},
      {"http://example.com%00/", nullptr, "invalid domain character"},
      {"http://256.256.256.256/", nullptr, "invalid IPv4 address"},
      {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
      {"http://08.0.0.1/", nullptr, "invalid IPv4 address"},
      {"http://foo.09/", nullptr, "invalid IPv4 address"},
  };
  for (const auto& c : cases) {
    auto url = parse_web_url(c.input);
    if (c.serialized == nullptr) {
      ASSERT_FALSE(url) << c.input << " parsed as " << url->serialize();
      EXPECT_EQ(url.error().text(), c.error) << c.input;
    } else {
      ASSERT_TRUE(url) << c.input << ": " << url.error().text();
      EXPECT_EQ(url->serialize(), c.serialized) << c.input;
    }
  }
}

TEST(WebUrl, NumericHostsOfLoopbackInEveryForm) {
  const char* spellings[] = {
      "127.0.0.1", "127.1",     "127.0.1",        "2130706433",    "0x7f000001", "0x7F.0.0.1", "0177.0.0.1",
      "017700000001", "0x7f.1", "127.0.0.1.",     "127.0.0.0x1",   "%31%32%37.0.0.1", "１２７．０．０．１", "127。0。0。1",
  };
  for (const char* spelling : spellings) {
    auto url = parse_web_url(std::string("http://") + spelling + ":3847/");
    ASSERT_TRUE(url) << spelling << ": " << url.error().text();
    ASSERT_TRUE(std::holds_alternative<Ipv4>(*url->host)) << spelling << " -> " << url->host_text();
    EXPECT_EQ(url->host_text(), "127.0.0.1") << spelling;
    EXPECT_EQ(url->effective_port(), 3847);
  }
  auto zero = parse_web_url("http://0:3847/");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->host_text(), "0.0.0.0");
}

TEST(WebUrl, MappedIpv6FormsNameTheirIpv4Address) {
  for (const char* spelling : {"[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "[0:0:0:0:0:ffff:127.0.0.1]",
                               "[::FFFF:7F00:0001]"}) {
    auto url = parse_web_url(std::string("http://") + spelling + "/");
    ASSERT_TRUE(url) << spelling;
    const auto* v6 = std::get_if<Ipv6>(&*url->host);
    ASSERT_NE(v6, nullptr) << spelling;
    ASSERT_TRUE(v6->mapped_ipv4()) << spelling;
    EXPECT_EQ(serialize_ipv4(*v6->mapped_ipv4()), "127.0.0.1");
  }
  auto plain = parse_web_url("http://[::1]/");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(std::get<Ipv6>(*plain->host).mapped_ipv4());
}

TEST(WebUrl, OriginsAndPorts) {
  struct Case {
    const char* input;
    const char* origin;
    int port;
  };
  const Case cases[] = {
      {"http://example.com/x", "http://example.com", 80},
      {"https://example.com:8443/x", "https://example.com:8443", 8443},
      {"HTTP://LOCALHOST:1420", "http://localhost:1420", 1420},
      {"data:text/plain,x", "null", -1},
      {"about:blank", "null", -1},
  };
  for (const auto& c : cases) {
    auto url = parse_web_url(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
    const auto port = url->effective_port();
    EXPECT_EQ(port ? static_cast<int>(*port) : -1, c.port) << c.input;
  }
}

}  // namespace
}  // namespace velmor::browser
