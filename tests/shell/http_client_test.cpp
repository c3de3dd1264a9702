// The worker threads' HTTP client against a scripted loopback server.
#include "shell/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmor::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Answers each request with the raw reply scripted for its path ("" leaves
// the connection open without a word) and keeps the request heads.
class ScriptedServer {
 public:
  // Binds to a free loopback port: the value-initialized address leaves sin_port at 0, so the
  // kernel picks one, and getsockname reads it back into port_. The serving thread starts last,
  // once listener_ and port_ are set.
  explicit ScriptedServer(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ ends serve() within one 50 ms poll timeout. The held descriptors are closed only
  // after the join, because serve() appends to held_ without a lock.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    // Unanswered connections stay open until here, so a client waiting on one meets silence and
    // has to time out rather than see the peer close.
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // Returns a copy taken under mutex_, because the serving thread appends to heads_ while tests
  // read it.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  // Serves one connection at a time in accept order, so heads_ lists requests in the order they
  // were made. An unanswered connection is parked in held_ and does not block the next accept.
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buffer[4096];
      // Reads only up to the blank line that ends the head. An end of stream or a read error stops
      // early with whatever arrived.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      // The path sits between the first two spaces of the request line: "GET /ok HTTP/1.1" gives
      // start 4 and path "/ok".
      const auto start = head.find(' ') + 1;
      const std::string path = head.substr(start, head.find(' ', start) - start);
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      const auto reply = replies_.find(path);
      if (reply == replies_.end() || reply->second.empty()) {
        held_.push_back(fd);  // never answered
        continue;
      }
      // send may take only part of the reply, so it loops until all of it is sent. MSG_NOSIGNAL
      // keeps a client that already hung up from raising SIGPIPE in the test process.
      for (std::size_t sent = 0; sent < reply->second.size();) {
        const ssize_t n = ::send(fd, reply->second.data() + sent, reply->second.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

  std::map<std::string, std::string> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

// The length header matches the body, so the client reads exactly the body before the close. For
// example, reply(404, "gone") declares Content-Length 4. extra must be whole header lines, each
// ending in CRLF.
std::string reply(int status, std::string_view body, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                     extra, body);
}

struct Fetched {
  Status status;
  HttpResponseHead head;
  std::string body;
};

// Stores the head and appends every body chunk in order. Both callbacks return an empty Status so
// the transfer goes on.
Fetched fetch(HttpClient& client, const std::string& url, const std::vector<std::string>& headers = {}) {
  Fetched out;
  out.status = client.get(
      url, headers,
      [&out](const HttpResponseHead& head) -> Status {
        out.head = head;
        return {};
      },
      [&out](const char* data, std::size_t size) -> Status {
        out.body.append(data, size);
        return {};
      });
  return out;
}

TEST(HttpClient, ReturnsStatusLengthAndBodyAsSentWithTheCallersHeaders) {
  const std::string big(300'000, 'b');
  ScriptedServer server({{"/ok", reply(200, big)}, {"/missing", reply(404, "gone")}});
  HttpClient client({.user_agent = "velmor-test/1"});
  auto ok = fetch(client, server.url("/ok"), {"x-relay-auth: token", "Accept: application/json"});
  ASSERT_TRUE(ok.status) << ok.status.error().text();
  EXPECT_EQ(ok.head.status, 200u);
  EXPECT_EQ(ok.head.content_length, big.size());
  EXPECT_EQ(ok.body, big);
  const auto head = server.heads().at(0);
  EXPECT_THAT(head, HasSubstr("x-relay-auth: token\r\n"));
  EXPECT_THAT(head, HasSubstr("Accept: application/json\r\n"));
  EXPECT_THAT(head, HasSubstr("User-Agent: velmor-test/1\r\n"));
  // Bodies are not decoded on the way, so none is asked for encoded.
  EXPECT_THAT(head, Not(HasSubstr("Accept-Encoding")));

  // A 404 is still a completed transfer: the outcome is in head.status, while the returned Status
  // succeeds.
  auto missing = fetch(client, server.url("/missing"));
  ASSERT_TRUE(missing.status);
  EXPECT_EQ(missing.head.status, 404u);
  EXPECT_EQ(missing.body, "gone");
}

TEST(HttpClient, FailuresEndTheRequestWithTheirReason) {
  ScriptedServer server({{"/silent", ""}, {"/ok", reply(200, "0123456789")}});
  // With a 300 ms timeout, the held /silent connection must fail with a message naming that bound.
  HttpClient client({.timeout = std::chrono::milliseconds(300)});
  auto silent = fetch(client, server.url("/silent"));
  ASSERT_FALSE(silent.status);
  EXPECT_EQ(silent.status.error().text(), "no complete reply within 300 ms");

  // A sink's error stops the transfer as it stands.
  std::string seen;
  // No head callback is given. The sink fails on its first chunk, so seen holds at least one
  // chunk, and the sink's own text becomes the result.
  auto stopped = client.get(
      server.url("/ok"), {}, nullptr, [&seen](const char* data, std::size_t size) -> Status {
        seen.append(data, size);
        return fail("too long");
      });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "too long");
  EXPECT_FALSE(seen.empty());

  // Port 9 on loopback is expected to have no listener, so only a non-empty reason is checked.
  auto refused = fetch(client, "http://127.0.0.1:9/");
  ASSERT_FALSE(refused.status);
  EXPECT_FALSE(refused.status.error().text().empty());
  EXPECT_FALSE(fetch(client, "not a url").status);

  // A CA file that cannot be read fails even a plain http request, with an error naming the path.
  HttpClient unusable({.ca_file = std::string("/nonexistent/ca.pem")});
  auto no_ca = fetch(unusable, server.url("/ok"));
  ASSERT_FALSE(no_ca.status);
  EXPECT_THAT(no_ca.status.error().text(), HasSubstr("/nonexistent/ca.pem"));
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAskedAndAllowed) {
  ScriptedServer server({{"/a", reply(302, "", "Location: /b\r\n")},
                         {"/b", reply(301, "", "Location: /final\r\n")},
                         {"/final", reply(200, "here")},
                         {"/loop", reply(307, "", "Location: /loop\r\n")}});
  HttpClient plain({});
  auto handed_back = fetch(plain, server.url("/a"));
  ASSERT_TRUE(handed_back.status);
  EXPECT_EQ(handed_back.head.status, 302u);

  std::vector<std::string> asked;
  // Each redirect target is handed to allow_redirect as an absolute URL before it is requested:
  // Location "/b" arrives as server.url("/b").
  HttpClient following({.max_redirects = 3, .allow_redirect = [&asked](const std::string& url) -> Status {
                          asked.push_back(url);
                          return {};
                        }});
  auto followed = fetch(following, server.url("/a"));
  ASSERT_TRUE(followed.status) << followed.status.error().text();
  EXPECT_EQ(followed.head.status, 200u);
  EXPECT_EQ(followed.body, "here");
  EXPECT_EQ(asked, (std::vector<std::string>{server.url("/b"), server.url("/final")}));

  // /loop points at itself, so after three followed redirects the next Location exceeds
  // max_redirects = 3.
  auto looping = fetch(following, server.url("/loop"));
  ASSERT_FALSE(looping.status);
  EXPECT_EQ(looping.status.error().text(), "more than 3 redirects");

  HttpClient refusing({.max_redirects = 3, .allow_redirect = [](const std::string&) -> Status {
                         return fail("not there");
                       }});
  auto refused = fetch(refusing, server.url("/a"));
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().text(), "not there");
  // Requests: 1 from plain, 3 from following (/a, /b, /final), 4 from /loop (the first plus three
  // followed) and 1 from refusing.
  EXPECT_EQ(server.heads().size(), 1u + 3u + 4u + 1u);  // the refused target was never asked for
}

// The relay's answers and its authentication header never go through a proxy
// the environment names.
TEST(HttpClient, WithoutTheSystemProxyTheEnvironmentsProxyIsNotUsed) {
  // Both proxy variables name loopback port 9, where nothing is expected to listen, so a body
  // arriving shows the client connected directly.
  ScriptedServer server({{"/ok", reply(200, "direct")}});
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("no_proxy", "", 1);
  HttpClient client({});
  auto direct = fetch(client, server.url("/ok"));
  ASSERT_TRUE(direct.status) << direct.status.error().text();
  EXPECT_EQ(direct.body, "direct");
}

}  // namespace
}  // namespace velmor::shell
