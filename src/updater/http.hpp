// The updater's HTTPS requests: a small bounded GET for the manifest
// and a streamed download for the package. Redirects are followed only to
// HTTPS; certificates are always verified, against VELMOR_UPDATE_CA_FILE when
// that setting names a file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace velmor::updater {

struct HttpOptions {
  std::optional<std::string> ca_file;
  bool allow_loopback_http = false;
  std::string user_agent;
  std::string accept;
  std::uint64_t max_bytes = 0;
  std::chrono::seconds timeout{60};
  // A connection that moves no byte for this long is abandoned.
  std::chrono::seconds stall_timeout{60};
  // A body that brings fewer than `min_bytes_per_second` over any whole
  // `min_rate_window` (counted from the arrival of the answer's head) is abandoned: the
  // stall bound alone lets a trickle of one byte now and then hold a check
  // for the whole `timeout` (0: no floor).
  std::uint64_t min_bytes_per_second = 0;
  std::chrono::seconds min_rate_window{30};
};

struct HttpText {
  long status = 0;
  std::string body;
};

// GET `url` into memory (at most `max_bytes`). Any final status is returned.
Result<HttpText> http_get(const std::string& url, const HttpOptions& options);

// Receives the body as it arrives with the total length the server declared;
// a failure stops the transfer with that error.
using BodySink = std::function<Status(const char* data, std::size_t size, std::optional<std::uint64_t> total)>;

// GET `url`, streaming a success body to `sink`. A non-success status fails
// with "Download request failed with status: {}"; a body past `max_bytes`
// fails before it is written; one below the rate floor fails with
// "the download was abandoned: fewer than {} bytes a second arrived over {} seconds".
Status http_download(const std::string& url, const HttpOptions& options, const BodySink& sink);

}  // namespace velmor::updater
