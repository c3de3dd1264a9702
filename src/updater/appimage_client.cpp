/*
 * Implements UpdateClient for an AppImage install. make_appimage_client checks the AppImage path,
 * the public key and the endpoint URL before it builds a client. check fetches the manifest for
 * this platform and keeps its entry only when the version is newer than the current one.
 * download_and_install streams the package into a staged file while hashing it, verifies the
 * signature against that hash, and commits only after verification succeeds. Every request shares
 * the CA file, the loopback rule and a user agent built from the binary name and the current
 * version.
 */
#include "updater/appimage_client.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "generated/app_config.hpp"
#include "updater/http.hpp"
#include "updater/minisign.hpp"
#include "updater/staged_file.hpp"
#include "updater/version.hpp"

namespace velmor::updater {
namespace {

class AppImageClient final : public UpdateClient {
 public:
  AppImageClient(UpdaterSettings settings, std::string current, PublicKey key, std::filesystem::path appimage)
      : settings_(std::move(settings)), current_(std::move(current)), key_(key), appimage_(std::move(appimage)) {}

  // The platform key combines target and architecture, for example "linux-x86_64". The manifest
  // request has a 60-second limit and a body bounded by kMaxManifestBytes.
  Result<std::optional<AvailableUpdate>> check() override {
    const std::string url = fill_endpoint(settings_.endpoint, current_target(), current_arch());
    auto options = http_options("application/json", kMaxManifestBytes, std::chrono::seconds(60));
    auto response = http_get(url, options);
    if (!response) return std::unexpected(response.error());
    // "No Content" is how an endpoint says there is nothing newer.
    if (response->status == 204) return std::optional<AvailableUpdate>();
    if (response->status < 200 || response->status >= 300) {
      return fail(fmt::format("the update server answered with status: {}", response->status));
    }
    auto update = parse_manifest(response->body, fmt::format("{}-{}", current_target(), current_arch()));
    if (!update) return std::unexpected(update.error());
    // A non-positive order means the offered version is equal or older. For example, "1.2.0"
    // offered while "1.3.0" runs gives no update.
    auto order = compare_versions(update->version, current_);
    if (!order) return fail("the update manifest's " + order.error().text());
    if (*order <= 0) return std::optional<AvailableUpdate>();
    // The package URL must pass the same HTTPS rule before the update is offered, so a manifest
    // cannot send the download over plain HTTP to a remote host.
    if (auto allowed = check_fetch_url(update->url, settings_.allow_loopback_http); !allowed) {
      return std::unexpected(allowed.error());
    }
    return std::optional(std::move(*update));
  }

  Status download_and_install(const AvailableUpdate& update, const ChunkCallback& on_chunk,
                              const FinishCallback& on_finish) override {
    // A signature that cannot be read fails before anything is downloaded.
    auto signature = decode_signature(update.signature);
    if (!signature) return std::unexpected(signature.error());
    // Leftovers from an abandoned earlier download are removed before a new staged file is created
    // for this AppImage.
    StagedFile::remove_abandoned(appimage_);
    auto staged = StagedFile::create(appimage_);
    if (!staged) return std::unexpected(staged.error());
    FileHasher hasher;
    auto options = http_options("application/octet-stream", kMaxPackageBytes, std::chrono::hours(1));
    // The rate floor and the stall bound both use min_rate_window, so a slow download and a silent
    // one end within the same span.
    options.min_bytes_per_second = kMinDownloadBytesPerSecond;
    options.min_rate_window = settings_.min_rate_window;
    // Silence is cut off by the connection's idle bound, a trickle by the
    // rate floor: either way a stalled download ends within the window.
    options.stall_timeout = settings_.min_rate_window;
    auto downloaded = http_download(update.url, options,
                                    [&](const char* data, std::size_t size, std::optional<std::uint64_t> total) -> Status {
                                      if (auto written = staged->write(data, size); !written) return written;
                                      hasher.update(data, size);
                                      on_chunk(size, total);
                                      return {};
                                    });
    if (!downloaded) return downloaded;
    // Runs when the body is complete but before the signature check; a bad signature still fails
    // afterwards and leaves the staged file uncommitted.
    on_finish();
    if (auto verified = verify(key_, *signature, hasher.finish()); !verified) return verified;
    return staged->commit();
  }

 private:
  // Builds the options shared by both requests; only the accepted type, the size bound and the
  // overall time-out differ between them.
  HttpOptions http_options(std::string accept, std::uint64_t max_bytes, std::chrono::seconds timeout) const {
    HttpOptions options;
    options.ca_file = settings_.ca_file;
    options.allow_loopback_http = settings_.allow_loopback_http;
    options.user_agent = fmt::format("{}/{}", config::kMainBinaryName, current_);
    options.accept = std::move(accept);
    options.max_bytes = max_bytes;
    options.timeout = timeout;
    return options;
  }

  UpdaterSettings settings_;
  std::string current_;
  PublicKey key_;
  std::filesystem::path appimage_;
};

}  // namespace

// Refuses an unset or empty $APPIMAGE, a relative path, a path that stat cannot read, or anything
// that is not a regular file, such as a directory.
Result<std::unique_ptr<UpdateClient>> make_appimage_client(const UpdaterSettings& settings,
                                                           std::string current_version,
                                                           const std::optional<std::string>& appimage) {
  if (!appimage || appimage->empty()) {
    return fail(fmt::format("This copy of {} was not installed as an AppImage and cannot update itself.",
                            config::kShortName));
  }
  const std::filesystem::path path(*appimage);
  struct stat info {};
  if (!path.is_absolute() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(fmt::format("The AppImage {} cannot be found, so {} cannot update itself.", path.string(),
                            config::kShortName));
  }
  auto key = decode_public_key(settings.public_key);
  if (!key) return std::unexpected(key.error());
  // The endpoint is checked here, so an unusable endpoint fails when the client is created rather
  // than at the first check.
  if (auto allowed = check_fetch_url(fill_endpoint(settings.endpoint, current_target(), current_arch()),
                                     settings.allow_loopback_http);
      !allowed) {
    return std::unexpected(allowed.error());
  }
  return std::unique_ptr<UpdateClient>(
      std::make_unique<AppImageClient>(settings, std::move(current_version), *key, path));
}

}  // namespace velmor::updater
