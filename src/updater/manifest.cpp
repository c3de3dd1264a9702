#include "updater/manifest.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include "base/strict_json.hpp"

namespace velmor::updater {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

Result<std::string> string_member(const nlohmann::json& object, std::string_view key, std::string_view where) {
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("the update manifest has no {}{}", where, key));
  if (!it->is_string()) return fail(fmt::format("the update manifest's {}{} is not a string", where, key));
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(fmt::format("the update manifest's {} is not a string", key));
  return std::optional(it->get<std::string>());
}

}  // namespace

std::string_view current_target() { return "linux"; }

std::string_view current_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch) {
  std::string out(endpoint);
  replace_all(out, "{{target}}", target);
  replace_all(out, "{{arch}}", arch);
  return out;
}

Result<AvailableUpdate> parse_manifest(std::string_view body, std::string_view platform) {
  if (body.size() > kMaxManifestBytes) return fail("the update manifest is too large");
  auto value = strict_json::read_value(body);
  if (!value) return fail("the update manifest is not valid JSON: " + value.error().text());
  if (!value->is_object()) return fail("the update manifest is not a JSON object");
  AvailableUpdate update;
  auto version = string_member(*value, "version", "");
  if (!version) return std::unexpected(version.error());
  update.version = std::move(*version);
  auto notes = optional_string(*value, "notes");
  if (!notes) return std::unexpected(notes.error());
  update.notes = std::move(*notes);
  auto date = optional_string(*value, "pub_date");
  if (!date) return std::unexpected(date.error());
  update.pub_date = std::move(*date);

  auto platforms = value->find("platforms");
  if (platforms == value->end() || !platforms->is_object()) return fail("the update manifest has no platforms");
  auto entry = platforms->find(platform);
  if (entry == platforms->end() || !entry->is_object()) {
    return fail(fmt::format("the update manifest offers no package for {}", platform));
  }
  const std::string where = fmt::format("platforms.{}.", platform);
  auto url = string_member(*entry, "url", where);
  if (!url) return std::unexpected(url.error());
  update.url = std::move(*url);
  auto signature = string_member(*entry, "signature", where);
  if (!signature) return std::unexpected(signature.error());
  if (signature->empty()) return fail("the update has no signature");
  update.signature = std::move(*signature);
  return update;
}

Status check_fetch_url(std::string_view url, bool allow_loopback_http) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return fail("out of memory");
  const std::string text(url);
  char* scheme = nullptr;
  char* host = nullptr;
  Status result;
  if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK ||
      curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(handle, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    result = fail(fmt::format("not a valid URL: {}", url));
  } else {
    const std::string_view s(scheme);
    const std::string_view h(host);
    const bool loopback = h == "127.0.0.1" || h == "localhost" || h == "[::1]";
    if (s != "https" && !(s == "http" && loopback && allow_loopback_http)) {
      result = fail(fmt::format("refusing to fetch {}: updates are fetched over HTTPS only", url));
    }
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(handle);
  return result;
}

}  // namespace velmor::updater
