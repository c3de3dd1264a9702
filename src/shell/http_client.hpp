// Blocking HTTP GET requests for worker threads, on libsoup (the library the
// web engine already has in the process, so requests add no code of their own
// to the program's memory). A client belongs to the thread that made it: it
// runs its requests on a private main context there and never touches the
// main loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velmor::shell {

struct HttpClientOptions {
  // Without it no proxy is used, whatever the environment says.
  bool use_system_proxy = false;
  // Certificates are always verified: against this file's authorities when it
  // is set, else against the system's.
  std::optional<std::string> ca_file;
  std::string user_agent;
  // Bounds each whole request: connecting, sending, the reply and its body.
  std::chrono::milliseconds timeout{60'000};
  // A connection that moves no byte for this long is abandoned (0: no bound
  // but `timeout`).
  std::chrono::seconds stall_timeout{0};
  // Redirects (301, 302, 303, 307, 308) followed at most; 0 hands them back as
  // replies. Each target is put to `allow_redirect` first; its error ends the
  // request.
  int max_redirects = 0;
  std::function<Status(const std::string& url)> allow_redirect;
};

struct HttpResponseHead {
  unsigned status = 0;
  // What the server declared, when it declared a length.
  std::optional<std::uint64_t> content_length;
};

// Called once when the final reply's head arrives, then for each piece of its
// body; an error from either ends the request with that error.
using HttpHeadSink = std::function<Status(const HttpResponseHead&)>;
using HttpBodySink = std::function<Status(const char* data, std::size_t size)>;

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET `url` with `headers` ("Name: value"). A transport failure is the
  // library's own description; the URL is the caller's to add.
  Status get(const std::string& url, const std::vector<std::string>& headers, const HttpHeadSink& on_head,
             const HttpBodySink& on_body);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmor::shell
