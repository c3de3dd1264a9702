/*
 * Wraps shell::HttpClient for GET requests to the local relay. The constructor turns off the
 * system proxy and sets the timeout. get refuses any URL that is not plain http, then collects the
 * status and body through two callbacks.
 */
#include "tray/loopback_http.hpp"

#include <fmt/format.h>

namespace velmor::tray {

LoopbackHttp::LoopbackHttp(std::chrono::milliseconds timeout, std::size_t max_body)
    : client_(shell::HttpClientOptions{.use_system_proxy = false, .timeout = timeout}), max_body_(max_body) {}

Result<HttpReply> LoopbackHttp::get(const std::string& url, const std::vector<std::string>& headers) {
  if (!url.starts_with("http://")) return fail(fmt::format("not a plain HTTP URL: {}", url));
  HttpReply reply;
  auto done = client_.get(
      url, headers,
      [&reply](const shell::HttpResponseHead& head) -> Status {
        reply.status = head.status;
        return {};
      },
      [&](const char* data, std::size_t size) -> Status {
        // The size is checked before appending, so the kept body never exceeds max_body_. The
        // failure is returned from the body callback.
        if (reply.body.size() + size > max_body_) {
          return fail(fmt::format("the reply is longer than {} bytes", max_body_));
        }
        reply.body.append(data, size);
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return reply;
}

}  // namespace velmor::tray
