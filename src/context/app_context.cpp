/*
 * Builds the process's application context from compile-time configuration and from files embedded
 * in the binary through GIO resources. resource_bytes registers the resource bundle on first use
 * and copies each embedded file into a string. The window icon is decoded from one of these files
 * with GdkPixbuf, and the capability and permission manifests are resolved into the command-access
 * table. build_app_context checks each compiled-in value in turn and returns the first failure, so
 * a context only exists when every check passed. SemanticVersion parses and prints
 * major.minor.patch with optional pre-release and build parts.
 */
#include "context/app_context.hpp"

#include <charconv>
#include <gio/gio.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fmt/format.h>

#include "generated/app_config.hpp"

extern "C" void velmor_register_resource(void);

namespace velmor::context {
namespace {

constexpr std::string_view kResourcePrefix = "/dev/velmor/desktop/";

Result<std::string> resource_bytes(std::string_view name) {
  // Registration runs once per process, on the first lookup, through the initialisation of a
  // function-local static; later calls skip it.
  static const bool registered = [] {
    velmor_register_resource();
    return true;
  }();
  (void)registered;
  std::string path = std::string(kResourcePrefix) + std::string(name);
  GError* error = nullptr;
  GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (bytes == nullptr) {
    // A missing file or a failed lookup becomes an error text, and the GError is freed before
    // returning.
    std::string message = fmt::format("embedded resource {} is missing: {}", path, error ? error->message : "unknown");
    g_clear_error(&error);
    return fail(message);
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The data is copied into the string so the GBytes reference can be dropped right after.
  std::string out(data, size);
  g_bytes_unref(bytes);
  return out;
}

Result<unsigned> parse_number(std::string_view part, std::string_view whole) {
  unsigned value = 0;
  // Empty parts and multi-digit parts with a leading zero are refused: "01" fails while "0" and
  // "10" pass.
  if (part.empty() || (part.size() > 1 && part.front() == '0')) return fail(fmt::format("invalid version {}", whole));
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The whole part must be digits that fit an unsigned; a trailing character makes from_chars stop
  // short, and an overflow makes it report an error.
  if (ec != std::errc() || ptr != part.data() + part.size()) return fail(fmt::format("invalid version {}", whole));
  return value;
}

Result<WindowIcon> load_window_icon() {
  auto png = resource_bytes("icon-32.png");
  if (!png) return std::unexpected(png.error());
  // The stream reads the string's buffer without owning it (there is no destroy callback), so png
  // must outlive the stream; the stream is released after decoding, while png is still in scope.
  GInputStream* stream = g_memory_input_stream_new_from_data(png->data(), static_cast<gssize>(png->size()), nullptr);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
  g_object_unref(stream);
  if (pixbuf == nullptr) {
    std::string message = fmt::format("window icon does not decode: {}", error ? error->message : "unknown");
    g_clear_error(&error);
    return fail(message);
  }
  WindowIcon icon;
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  // Only a 32 x 32 image with alpha, four channels and 8 bits per sample is accepted, which is
  // what makes the row copy below yield exactly 4096 bytes.
  if (width != WindowIcon::kSize || height != WindowIcon::kSize || !gdk_pixbuf_get_has_alpha(pixbuf) ||
      gdk_pixbuf_get_n_channels(pixbuf) != 4 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    g_object_unref(pixbuf);
    return fail("window icon must be a 32 x 32 RGBA image");
  }
  // Rows may be padded past width * 4 bytes, so each row is copied from its own stride offset and
  // the padding is left out: 32 rows of 128 bytes.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  icon.rgba.reserve(WindowIcon::kSize * WindowIcon::kSize * 4);
  for (int y = 0; y < height; ++y) {
    icon.rgba.insert(icon.rgba.end(), pixels + y * stride, pixels + y * stride + width * 4);
  }
  g_object_unref(pixbuf);
  return icon;
}

}  // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion version;
  std::string_view core = text;
  // The build is split off at the first '+' before the pre-release is split at the first '-', so a
  // '-' inside the build stays there: "1.2.3-rc.1+b-5" gives build "b-5", pre-release "rc.1" and
  // core "1.2.3".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (version.build.empty()) return fail(fmt::format("invalid version {}", text));
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (version.pre_release.empty()) return fail(fmt::format("invalid version {}", text));
  }
  unsigned* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail(fmt::format("invalid version {}", text));
    auto number = parse_number(core.substr(0, dot), text);
    if (!number) return std::unexpected(number.error());
    *parts[i] = *number;
    // After the third number nothing is left to read.
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  return version;
}

std::string SemanticVersion::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<AssetTable> embedded_assets() {
  auto index = resource_bytes("index.html");
  if (!index) return std::unexpected(index.error());
  AssetTable table;
  // The table holds the single key "/index.html".
  table.emplace("/index.html", std::move(*index));
  return table;
}

Result<AppContext> build_app_context(AssetTable assets) {
  AppContext context;
  context.config = AppConfig{
      .product_name = std::string(config::kProductName),
      .main_binary_name = std::string(config::kMainBinaryName),
      .version = std::string(config::kVersion),
      .identifier = std::string(config::kIdentifier),
      .dev_url = std::string(config::kDevUrl),
      .frontend_dist = std::string(config::kFrontendDist),
      .deep_link_schemes = {std::string(config::kDeepLinkScheme)},
      .update_endpoints = {std::string(config::kUpdateEndpoint)},
      .update_pubkey = std::string(config::kUpdatePubkey),
  };
  // Parsing here makes a malformed compiled-in version fail the whole context; the raw text stays
  // in config.version and the parsed form goes into package.version.
  auto version = SemanticVersion::parse(config::kVersion);
  if (!version) return std::unexpected(version.error());
  // Only the two prefixes are checked; the rest of the development URL is not parsed.
  if (!context.config.dev_url.starts_with("http://") && !context.config.dev_url.starts_with("https://")) {
    return fail(fmt::format("invalid development URL {}", context.config.dev_url));
  }
  context.package = PackageInfo{
      .name = std::string(config::kProductName),
      .version = *version,
      .authors = std::string(config::kAuthors),
      .description = std::string(config::kDescription),
      .package_name = std::string(config::kPackageName),
  };
  auto icon = load_window_icon();
  if (!icon) return std::unexpected(icon.error());
  context.default_window_icon = std::move(*icon);
  // The caller supplies the assets, and the start page must be among them.
  if (assets.find("/index.html") == assets.end()) return fail("the asset table has no /index.html");
  auto capability = resource_bytes("capabilities/default.json");
  if (!capability) return std::unexpected(capability.error());
  auto manifests = resource_bytes("permissions.json");
  if (!manifests) return std::unexpected(manifests.error());
  // Both documents are resolved before anything is stored, and their texts are kept beside the
  // table built from them.
  auto table = resolve_command_access(*capability, *manifests);
  if (!table) return fail("the compiled capability and ACL manifests resolve: " + table.error().text());
  context.capability_json = std::move(*capability);
  context.permission_manifest_json = std::move(*manifests);
  context.command_access = std::move(*table);
  context.assets = std::move(assets);
  return context;
}

}  // namespace velmor::context
