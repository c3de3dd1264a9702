#include "updater/http.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include "updater/manifest.hpp"

namespace velmor::updater {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  const HttpOptions* options = nullptr;
  std::uint64_t received = 0;
  std::optional<Error> failure;  // set by a callback that stopped the transfer
  std::function<Status(const char*, std::size_t)> consume;
};

void ensure_curl() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)ready;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer->options->max_bytes != 0 && transfer->received + length > transfer->options->max_bytes) {
    transfer->failure = Error(fmt::format("the response is larger than the allowed {} bytes", transfer->options->max_bytes));
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->received += length;
  if (auto consumed = transfer->consume(data, length); !consumed) {
    transfer->failure = consumed.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// Runs one GET with the common safety settings.
Status perform(const std::string& url, const HttpOptions& options, Transfer& transfer, long& status) {
  ensure_curl();
  if (auto allowed = check_fetch_url(url, options.allow_loopback_http); !allowed) return allowed;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail("could not set up an HTTP client");
  transfer.curl = curl;
  transfer.options = &options;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  if (!options.accept.empty()) headers = curl_slist_append(headers, ("Accept: " + options.accept).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options.allow_loopback_http ? "http,https" : "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (transfer.failure) return std::unexpected(*transfer.failure);
  if (code != CURLE_OK) {
    const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return fail(fmt::format("error sending request for url ({}): {}", url, detail));
  }
  return {};
}

bool success(long status) { return status >= 200 && status < 300; }

}  // namespace

Result<HttpText> http_get(const std::string& url, const HttpOptions& options) {
  HttpText out;
  Transfer transfer;
  transfer.consume = [&out](const char* data, std::size_t size) -> Status {
    out.body.append(data, size);
    return {};
  };
  if (auto done = perform(url, options, transfer, out.status); !done) return std::unexpected(done.error());
  return out;
}

Status http_download(const std::string& url, const HttpOptions& options, const BodySink& sink) {
  Transfer transfer;
  bool checked = false;
  transfer.consume = [&](const char* data, std::size_t size) -> Status {
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    if (!success(status)) return fail(fmt::format("Download request failed with status: {}", status));
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    if (!checked && total && options.max_bytes != 0 && *total > options.max_bytes) {
      return fail(fmt::format("the update is larger than the allowed {} bytes", options.max_bytes));
    }
    checked = true;
    return sink(data, size, total);
  };
  long status = 0;
  if (auto done = perform(url, options, transfer, status); !done) return done;
  if (!success(status)) return fail(fmt::format("Download request failed with status: {}", status));
  return {};
}

}  // namespace velmor::updater
