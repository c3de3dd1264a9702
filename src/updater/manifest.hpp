// The update manifest that the endpoint serves, and the rules for the URLs the
// updater fetches. The manifest (JSON):
//   {
//     "version": "0.9.826",                 semantic version offered
//     "notes": "What changed",              optional release notes
//     "pub_date": "2026-12-14T12:00:00Z",   optional publication date (RFC 3339)
//     "platforms": {
//       "linux-x86_64": {                   "{target}-{arch}"
//         "url": "https://…/Velmor.AppImage",
//         "signature": "…"                  Base64 of the .minisig file's text
//       }
//     }
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmor::updater {

inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

struct AvailableUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // Base64 of the .minisig text
};

// The operating system and processor names of this build ("linux", "x86_64").
std::string_view current_target();
std::string_view current_arch();

// `endpoint` with every "{{target}}" and "{{arch}}" replaced.
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch);

// The update for `platform` ("linux-x86_64") that the manifest offers.
Result<AvailableUpdate> parse_manifest(std::string_view body, std::string_view platform);

// Whether the updater may fetch `url`: HTTPS always; plain HTTP only to a
// loopback host and only when `allow_loopback_http` (an endpoint given by a
// setting, for tests and local servers).
Status check_fetch_url(std::string_view url, bool allow_loopback_http);

}  // namespace velmor::updater
