/*
 * Parses the updater's JSON manifest and vets the URLs it fetches. parse_manifest reads the body
 * strictly and takes the top-level version, notes and pub_date. It then reads url and signature
 * from the entry under "platforms" named by the caller's platform key. Each failure returns an
 * error that names the missing or mistyped field. fill_endpoint fills the target and architecture
 * into the endpoint template, and check_fetch_url accepts HTTPS, or plain HTTP to a loopback host
 * when that is allowed.
 */
#include "updater/manifest.hpp"

#include <glib.h>

#include <fmt/format.h>

#include "base/strict_json.hpp"

namespace velmor::updater {
namespace {

// The search resumes after the inserted text, so text that the replacement itself contains is
// never replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// `where` prefixes the key in messages. For example, "platforms.linux-x86_64." gives "the update
// manifest has no platforms.linux-x86_64.url".
Result<std::string> string_member(const nlohmann::json& object, std::string_view key, std::string_view where) {
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("the update manifest has no {}{}", where, key));
  if (!it->is_string()) return fail(fmt::format("the update manifest's {}{} is not a string", where, key));
  return it->get<std::string>();
}

// An absent key and JSON null both give an empty optional; any other value that is not a string
// fails.
Result<std::optional<std::string>> optional_string(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(fmt::format("the update manifest's {} is not a string", key));
  return std::optional(it->get<std::string>());
}

}  // namespace

std::string_view current_target() { return "linux"; }

// The architecture comes from compile-time macros. An unlisted architecture yields "unknown",
// which is matched only by a manifest that lists "linux-unknown".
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

// Each placeholder is replaced wherever it appears; an endpoint ending in "/{{target}}/{{arch}}"
// ends in "/linux/x86_64" on x86-64.
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch) {
  std::string out(endpoint);
  replace_all(out, "{{target}}", target);
  replace_all(out, "{{arch}}", arch);
  return out;
}

Result<AvailableUpdate> parse_manifest(std::string_view body, std::string_view platform) {
  // The size is checked before parsing, so an oversized body is never parsed.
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
  // An empty signature is refused here, so no download starts for an update whose signature is
  // missing.
  if (signature->empty()) return fail("the update has no signature");
  update.signature = std::move(*signature);
  return update;
}

Status check_fetch_url(std::string_view url, bool allow_loopback_http) {
  // The flags are the HTTP client's own, so the URL is read here exactly as
  // the request will read it.
  constexpr auto kFlags = static_cast<GUriFlags>(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED_PATH |
                                                 G_URI_FLAGS_ENCODED_QUERY | G_URI_FLAGS_ENCODED_FRAGMENT |
                                                 G_URI_FLAGS_SCHEME_NORMALIZE);
  const std::string text(url);
  GUri* parsed = g_uri_parse(text.c_str(), kFlags, nullptr);
  // A URL that does not parse, or that has no host or an empty host, fails. The parsed URI is
  // released only when it exists.
  if (parsed == nullptr || g_uri_get_host(parsed) == nullptr || *g_uri_get_host(parsed) == '\0') {
    if (parsed != nullptr) g_uri_unref(parsed);
    return fail(fmt::format("not a valid URL: {}", url));
  }
  const std::string_view scheme(g_uri_get_scheme(parsed));
  const std::string_view host(g_uri_get_host(parsed));
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "::1";
  const bool allowed = scheme == "https" || (scheme == "http" && loopback && allow_loopback_http);
  g_uri_unref(parsed);
  if (!allowed) return fail(fmt::format("refusing to fetch {}: updates are fetched over HTTPS only", url));
  return {};
}

}  // namespace velmor::updater
