#include "updater/http.hpp"

#include <chrono>

#include <fmt/format.h>

#include "shell/http_client.hpp"
#include "updater/manifest.hpp"

namespace velmor::updater {
namespace {

constexpr int kMaxRedirects = 5;

bool success(unsigned status) { return status >= 200 && status < 300; }

// Runs one GET with the common safety settings: HTTPS only (plain HTTP to the
// loopback when the setting allows it), redirects only to HTTPS, certificates
// verified, the body bounded by `max_bytes`.
Status perform(const std::string& url, const HttpOptions& options, const shell::HttpHeadSink& on_head,
               const shell::HttpBodySink& on_body) {
  if (auto allowed = check_fetch_url(url, options.allow_loopback_http); !allowed) return allowed;
  shell::HttpClientOptions client_options;
  client_options.use_system_proxy = true;
  client_options.ca_file = options.ca_file;
  client_options.user_agent = options.user_agent;
  client_options.timeout = options.timeout;
  client_options.stall_timeout = options.stall_timeout;
  client_options.max_redirects = kMaxRedirects;
  client_options.allow_redirect = [](const std::string& target) -> Status {
    return check_fetch_url(target, /*allow_loopback_http=*/false);
  };
  shell::HttpClient client(std::move(client_options));
  std::vector<std::string> headers;
  if (!options.accept.empty()) headers.push_back("Accept: " + options.accept);
  std::uint64_t received = 0;
  using Clock = std::chrono::steady_clock;
  auto window_start = Clock::now();
  std::uint64_t window_bytes = 0;
  // Errors of our own (the body bound, the sinks) are reported as they stand;
  // only the transport's are said to be about sending the request.
  bool own_error = false;
  auto own = [&own_error](Status status) {
    if (!status) own_error = true;
    return status;
  };
  auto done = client.get(
      url, headers,
      [&](const shell::HttpResponseHead& head) {
        // The window measures the body: the connection, the handshake, the
        // redirects and the server's own wait come before this head and are
        // bounded by the stall and overall time-outs instead.
        window_start = Clock::now();
        window_bytes = 0;
        return own(on_head(head));
      },
      [&](const char* data, std::size_t size) -> Status {
        if (options.max_bytes != 0 && received + size > options.max_bytes) {
          return own(fail(fmt::format("the response is larger than the allowed {} bytes", options.max_bytes)));
        }
        received += size;
        if (options.min_bytes_per_second != 0) {
          window_bytes += size;
          const auto now = Clock::now();
          if (now - window_start >= options.min_rate_window) {
            const auto floor = options.min_bytes_per_second * static_cast<std::uint64_t>(options.min_rate_window.count());
            if (window_bytes < floor) {
              return own(fail(fmt::format(
                  "the download was abandoned: fewer than {} bytes a second arrived over {} seconds",
                  options.min_bytes_per_second, options.min_rate_window.count())));
            }
            window_start = now;
            window_bytes = 0;
          }
        }
        return own(on_body(data, size));
      });
  if (!done && !own_error) return fail(fmt::format("error sending request for url ({}): {}", url, done.error().text()));
  return done;
}

}  // namespace

Result<HttpText> http_get(const std::string& url, const HttpOptions& options) {
  HttpText out;
  auto done = perform(
      url, options,
      [&out](const shell::HttpResponseHead& head) -> Status {
        out.status = head.status;
        return {};
      },
      [&out](const char* data, std::size_t size) -> Status {
        out.body.append(data, size);
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return out;
}

Status http_download(const std::string& url, const HttpOptions& options, const BodySink& sink) {
  std::optional<std::uint64_t> total;
  auto done = perform(
      url, options,
      [&](const shell::HttpResponseHead& head) -> Status {
        if (!success(head.status)) return fail(fmt::format("Download request failed with status: {}", head.status));
        total = head.content_length;
        if (total && options.max_bytes != 0 && *total > options.max_bytes) {
          return fail(fmt::format("the update is larger than the allowed {} bytes", options.max_bytes));
        }
        return {};
      },
      [&](const char* data, std::size_t size) -> Status { return sink(data, size, total); });
  return done;
}

}  // namespace velmor::updater
