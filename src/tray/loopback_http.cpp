#include "tray/loopback_http.hpp"

#include <curl/curl.h>

#include <mutex>

namespace velmor::tray {
namespace {

struct Sink {
  std::string* body;
  std::size_t max;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body->size() + n > sink->max) return 0;  // ends the transfer with a write error
  sink->body->append(data, n);
  return n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

LoopbackHttp::LoopbackHttp(std::chrono::milliseconds timeout, std::size_t max_body)
    : timeout_(timeout), max_body_(max_body) {
  global_init();
  curl_ = curl_easy_init();
}

LoopbackHttp::~LoopbackHttp() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

Result<HttpReply> LoopbackHttp::get(const std::string& url, const std::vector<std::string>& headers) {
  if (curl_ == nullptr) return fail("the HTTP client could not be created");
  CURL* c = curl_;
  // Options are set afresh for each request; the handle keeps its connections.
  curl_easy_reset(c);
  HttpReply reply;
  Sink sink{&reply.body, max_body_};
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (list != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  const CURLcode code = curl_easy_perform(c);
  curl_slist_free_all(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace velmor::tray
