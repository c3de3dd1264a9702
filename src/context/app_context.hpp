// The application context compiled into the program: configuration, package
// information, default window icon and the embedded front-end files. Built once
// per process on the start-up thread and read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "context/command_access.hpp"

namespace velmor::context {

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string pre_release;  // without the leading '-'
  std::string build;        // without the leading '+'

  static Result<SemanticVersion> parse(std::string_view text);
  std::string text() const;  // major.minor.patch[-pre][+build]
};

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> update_endpoints;
  std::string update_pubkey;  // Base64 of a minisign public-key file
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// 32 x 32 pixels, 8-bit RGBA, row by row from the top left.
struct WindowIcon {
  static constexpr int kSize = 32;
  std::vector<std::uint8_t> rgba;  // kSize * kSize * 4 bytes
};

// Embedded front-end files by path ("/index.html"), served to pages of the
// application's own origin.
using AssetTable = std::map<std::string, std::string, std::less<>>;

struct AppContext {
  AppConfig config;
  PackageInfo package;
  WindowIcon default_window_icon;
  AssetTable assets;
  // The capability and permission-manifest documents as they were compiled
  // in, and the command-access table resolved from them: one source, so the
  // disclosure and the shell's decisions cannot disagree.
  std::string capability_json;
  std::string permission_manifest_json;
  CommandAccessTable command_access;
};

// The embedded asset table: exactly the start page.
Result<AssetTable> embedded_assets();

// Builds the whole context from the compiled-in values. Fails only when the
// program was built wrongly (an unparsable version or URL, a bad icon).
Result<AppContext> build_app_context(AssetTable assets);

}  // namespace velmor::context
