// The AppImage update client against a real HTTPS server on the loopback.
#include "updater/appimage_client.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/log_capture.hpp"
#include "updater/http.hpp"
#include "updater/update_check.hpp"
#include "update_server.hpp"

namespace velmor::updater {
namespace {

namespace fs = std::filesystem;

// The path the endpoint template expands to for target linux and arch x86_64; the manifest route
// is keyed on it.
constexpr std::string_view kEndpointPath = "/updates/velmor-desktop/linux-x86_64.json";

// UpdateServer serves HTTPS on the loopback with its own CA and signing key, and records each
// request it receives.
class AppImageClientTest : public ::testing::Test {
 protected:
  // Each test starts with an executable current AppImage and a package of about 300 KB, which is
  // large enough to arrive in many chunks and to exceed the 100,000-byte bound used later.
  void SetUp() override {
    appimage = server.dir().write("install/Velmor.AppImage", "old version");
    fs::permissions(appimage, fs::perms(0755));
    package = server.dir().write("new.AppImage", "new version " + std::string(300'000, 'n'));
    settings.endpoint = server.url("/updates/velmor-desktop/{{target}}-{{arch}}.json");
    settings.public_key = server.public_key();
    settings.ca_file = server.ca_file().string();
  }

  // Replaces every route with a manifest for this version and a package route whose keys choose
  // how the file is served: status, chunking, chunk size, delays.
  void offer(std::string version, std::string signature, nlohmann::json package_route) {
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "Fixes."},
        {"pub_date", "2026-12-14T12:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", server.url("/pkg/Velmor.AppImage")}, {"signature", signature}}}}}};
    server.set_routes({{std::string(kEndpointPath), {{"body", manifest.dump()}}},
                       {"/pkg/Velmor.AppImage", package_route}});
  }

  // Builds a new client as version 0.9.825, the version that offers are compared against; a failed
  // build is reported with its error text.
  std::unique_ptr<UpdateClient> client() {
    auto made = make_appimage_client(settings, "0.9.825", appimage.string());
    EXPECT_TRUE(made) << made.error().text();
    return made ? std::move(*made) : nullptr;
  }

  std::string installed() const { return server.dir().read("install/Velmor.AppImage"); }
  // Lists only file names, so tests can check that no temporary file is left beside the AppImage.
  std::vector<fs::path> install_dir() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(appimage.parent_path())) out.push_back(entry.path().filename());
    return out;
  }

  testing_support::UpdateServer server;
  fs::path appimage;
  fs::path package;
  UpdaterSettings settings;
};

TEST_F(AppImageClientTest, OffersOnlyANewerVersion) {
  // The same or an older version is not offered, while a pre-release of a higher patch,
  // 0.9.826-rc.1, counts as newer than 0.9.825.
  for (auto [version, offered] : {std::pair{"0.9.825", false}, {"0.9.824", false}, {"0.9.826-rc.1", true},
                                  {"0.9.826", true}, {"1.0.0", true}}) {
    offer(version, server.sign(package), {{"file", package.string()}});
    // The outer result fails on errors; the inner optional is empty when there is no newer
    // version.
    auto found = client()->check();
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->has_value(), offered) << version;
    if (offered) {
      EXPECT_EQ((*found)->version, version);
      EXPECT_EQ((*found)->notes, "Fixes.");
    }
  }
  // The last request is the manifest fetch, with the template filled in and the current version in
  // the user agent.
  const auto request = server.requests().back();
  EXPECT_EQ(request["path"], kEndpointPath);
  EXPECT_EQ(request["headers"]["user-agent"], "velmor-desktop/0.9.825");
}

// A version of a megabyte (a pre-release identifier as long as the manifest's
// bound allows) is read and offered whole: the question shows it whole, and
// each log line that names it carries it clipped.
TEST_F(AppImageClientTest, AVersionOfAMegabyteIsOfferedWholeAndLoggedClipped) {
  // 1,000,008 bytes in all, a valid pre-release identifier.
  const std::string version = "0.9.826-" + std::string(1'000'000, 'v');
  offer(version, server.sign(package), {{"file", package.string()}});
  // The filter enables trace for the updater target, so every updater line is captured.
  testing::LogCapture log{"velmor_lib::updater=trace"};
  std::vector<std::string> questions;
  UpdateHost host;
  host.product_name = "Velmor";
  host.current_version = "0.9.825";
  host.make_client = [this] { return make_appimage_client(settings, "0.9.825", appimage.string()); };
  // Any message dialog fails the test; only the question is expected.
  host.message = [](shell::DialogKind, const std::string& title, const std::string& text) {
    ADD_FAILURE() << title << ": " << text.substr(0, 300);
  };
  // Records the question and declines through a future that is already ready.
  host.ask = [&questions](const std::string&, const std::string& text, const std::string&, const std::string&) {
    questions.push_back(text);
    std::promise<bool> declined;
    declined.set_value(false);
    return declined.get_future();
  };
  host.set_tooltip = [](const std::string&) {};
  host.restart = []() -> Status { return {}; };
  std::atomic<bool> in_flight{false};
  // The asserts follow directly, so the manual check has reached the declined question by the time
  // this call returns.
  run_update_check(host, UpdateTrigger::Manual, in_flight);

  ASSERT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].find(version), std::string::npos);
  // The clipped form keeps the first kMaxOutsideTextBytes bytes, then a marker and the number of
  // bytes left out.
  const std::string clipped = version.substr(0, log::kMaxOutsideTextBytes) + " \xE2\x80\xA6 [" +
                              std::to_string(version.size() - log::kMaxOutsideTextBytes) + " more bytes]";
  const auto available = log.matching("Update available");
  ASSERT_EQ(available.size(), 1u) << log.all().substr(0, 300);
  EXPECT_NE(available[0].find("version=\"" + clipped + "\" trigger=Manual"), std::string::npos)
      << available[0].substr(0, 300);
  const auto declined = log.matching("User declined update");
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_TRUE(declined[0].ends_with("User declined update " + clipped + "\n")) << declined[0].substr(0, 300);
  // No captured line reaches twice the clip bound, so no line carries the whole version.
  for (const auto& line : log.lines()) EXPECT_LT(line.size(), 2 * log::kMaxOutsideTextBytes) << line.substr(0, 300);
}

TEST_F(AppImageClientTest, CheckFailures) {
  // The only route is the manifest, answering 500.
  server.set_routes({{std::string(kEndpointPath), {{"status", 500}, {"body", "{}"}}}});
  auto found = client()->check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "the update server answered with status: 500");

  // A manifest without a linux-x86_64 entry is an error, not an absence of updates.
  server.set_routes({{std::string(kEndpointPath), {{"body", "{\"version\": \"0.9.826\", \"platforms\": {}}"}}}});
  found = client()->check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "the update manifest offers no package for linux-x86_64");
}

// The self-signed certificate is trusted only through the setting. This runs
// before any trusted connection to the server: the TLS layer resumes a session
// it verified before without verifying again, and the setting never changes
// while the program runs.
TEST_F(AppImageClientTest, AnUntrustedCertificateIsRefused) {
  // Without the CA file the certificate cannot be verified, and the request is expected never to
  // reach the server.
  settings.ca_file.reset();
  auto found = client()->check();
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().text().find("certificate"), std::string::npos) << found.error().text();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AppImageClientTest, ReplacesTheAppImageWithTheVerifiedPackage) {
  // The package is served once with a Content-Length and once chunked without one.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "without Content-Length" : "with Content-Length");
    // Restores the old file, since the first pass replaced it.
    ASSERT_TRUE(server.dir().write("install/Velmor.AppImage", "old version") == appimage);
    offer("0.9.826", server.sign(package), {{"file", package.string()}, {"chunked", chunked}});
    auto c = client();
    auto update = c->check();
    ASSERT_TRUE(update && *update);
    std::uint64_t received = 0;
    int finished = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    // Progress gets each chunk's size and the declared total; the finish callback is expected
    // exactly once, after the last progress call.
    auto done = c->download_and_install(
        **update,
        [&](std::size_t chunk, std::optional<std::uint64_t> total) {
          EXPECT_EQ(finished, 0);
          received += chunk;
          totals.push_back(total);
        },
        [&] { ++finished; });
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(installed(), server.dir().read("new.AppImage"));
    EXPECT_EQ(received, fs::file_size(package));
    EXPECT_EQ(finished, 1);
    // The declared total is empty for the chunked answer and the file size otherwise.
    EXPECT_EQ(totals.front(), chunked ? std::nullopt : std::optional<std::uint64_t>(fs::file_size(package)));
    // The replacement keeps the executable mode 0755.
    EXPECT_EQ(fs::status(appimage).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(install_dir(), std::vector<fs::path>{"Velmor.AppImage"});
    const auto request = server.requests().back();
    EXPECT_EQ(request["headers"]["accept"], "application/octet-stream");
  }
}

TEST_F(AppImageClientTest, NothingUnverifiedIsInstalledAndNothingIsLeftBehind) {
  const auto other = server.dir().write("other.AppImage", "something else");
  // Five ways the package can fail verification or download: a signature over another file,
  // another key, a signature text that is not a valid signature, a 404, and a redirect to plain
  // HTTP. Each error must begin with its expected text.
  struct Case {
    const char* what;
    std::string signature;
    nlohmann::json route;
    std::string error;
  } cases[] = {
      {"tampered package", server.sign(other), {{"file", package.string()}},
       "the update's signature does not match the downloaded file"},
      {"signed with another key", server.sign(package, "other"), {{"file", package.string()}},
       "the update was signed with another key"},
      {"malformed signature", "bm90IGEgc2lnbmF0dXJl", {{"file", package.string()}},
       "the update's signature is malformed"},
      {"missing package", server.sign(package), {{"status", 404}, {"body", "gone"}},
       "Download request failed with status: 404"},
      {"redirect to plain HTTP", server.sign(package),
       {{"status", 302}, {"location", "http://127.0.0.1:9/Velmor.AppImage"}}, "error sending request for url"},
  };
  for (const auto& c : cases) {
    offer("0.9.826", c.signature, c.route);
    auto cl = client();
    auto update = cl->check();
    ASSERT_TRUE(update && *update) << c.what;
    auto done = cl->download_and_install(**update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    ASSERT_FALSE(done) << c.what;
    EXPECT_TRUE(done.error().text().starts_with(c.error)) << c.what << ": " << done.error().text();
    // Every failure keeps the old AppImage and leaves no temporary file beside it.
    EXPECT_EQ(installed(), "old version") << c.what;
    EXPECT_EQ(install_dir(), std::vector<fs::path>{"Velmor.AppImage"}) << c.what;
  }
}

// Calls http_download directly with a 100,000-byte bound, once chunked and once with a declared
// length over the bound; no more than the bound may reach the callback.
TEST_F(AppImageClientTest, DownloadsStopAtTheSizeBound) {
  server.set_routes({{"/big", {{"file", package.string()}, {"chunked", true}}},
                     {"/big-declared", {{"file", package.string()}}}});
  for (const char* path : {"/big", "/big-declared"}) {
    HttpOptions options;
    options.ca_file = server.ca_file().string();
    options.max_bytes = 100'000;
    std::uint64_t received = 0;
    auto done = http_download(server.url(path), options,
                              [&](const char*, std::size_t size, std::optional<std::uint64_t>) -> Status {
                                received += size;
                                return {};
                              });
    ASSERT_FALSE(done) << path;
    EXPECT_LE(received, options.max_bytes) << path;
    EXPECT_NE(done.error().text().find("larger than the allowed 100000 bytes"), std::string::npos)
        << done.error().text();
  }
}

// A redirect may lead only to HTTPS, whatever the endpoint's own setting:
// the plain-HTTP server behind the redirect serves the very package, so a
// followed redirect would install it.
TEST_F(AppImageClientTest, RedirectsToPlainHttpAreRefused) {
  // Addresses on the server's plain HTTP listener, which serves the same package.
  const std::string plain_package = server.plain_url("/pkg/Velmor.AppImage");
  const std::string plain_manifest = server.plain_url(std::string(kEndpointPath));
  // The redirect is tried for both the package and the manifest, and with loopback HTTP allowed or
  // not, which covers four combinations.
  struct Case {
    const char* what;
    bool loopback_http_allowed;
    bool manifest_redirected;
  } cases[] = {
      {"package, HTTPS endpoint", false, false},
      {"package, loopback HTTP allowed for the endpoint", true, false},
      {"manifest", false, true},
      {"manifest, loopback HTTP allowed for the endpoint", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings.allow_loopback_http = c.loopback_http_allowed;
    nlohmann::json manifest = {
        {"version", "0.9.826"},
        {"platforms", {{"linux-x86_64", {{"url", server.url("/moved")}, {"signature", server.sign(package)}}}}}};
    server.set_routes({{std::string(kEndpointPath), {{"body", manifest.dump()}}},
                       {"/moved-manifest", {{"status", 302}, {"location", plain_manifest}}},
                       {"/moved", {{"status", 301}, {"location", plain_package}}},
                       {"/pkg/Velmor.AppImage", {{"file", package.string()}}}});
    // Only the manifest cases change the endpoint; they come last, and the endpoint is reset after
    // the loop.
    if (c.manifest_redirected) settings.endpoint = server.url("/moved-manifest");
    auto cl = client();
    auto update = cl->check();
    if (c.manifest_redirected) {
      ASSERT_FALSE(update);
      EXPECT_NE(update.error().text().find("refusing to fetch " + plain_manifest +
                                           ": updates are fetched over HTTPS only"),
                std::string::npos)
          << update.error().text();
    } else {
      ASSERT_TRUE(update && *update);
      auto done = cl->download_and_install(**update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
      ASSERT_FALSE(done);
      EXPECT_NE(done.error().text().find("refusing to fetch " + plain_package + ": updates are fetched over HTTPS only"),
                std::string::npos)
          << done.error().text();
      EXPECT_EQ(installed(), "old version");
      EXPECT_EQ(install_dir(), std::vector<fs::path>{"Velmor.AppImage"});
    }
    // Every recorded request came in over HTTPS, so the plain listener was never reached.
    for (const auto& request : server.requests()) EXPECT_EQ(request["scheme"], "https") << request["path"];
  }
  // The same redirect to HTTPS is followed.
  settings.allow_loopback_http = false;
  settings.endpoint = server.url("/updates/velmor-desktop/{{target}}-{{arch}}.json");
  nlohmann::json manifest = {
      {"version", "0.9.826"},
      {"platforms", {{"linux-x86_64", {{"url", server.url("/moved")}, {"signature", server.sign(package)}}}}}};
  server.set_routes({{std::string(kEndpointPath), {{"body", manifest.dump()}}},
                     {"/moved", {{"status", 301}, {"location", server.url("/pkg/Velmor.AppImage")}}},
                     {"/pkg/Velmor.AppImage", {{"file", package.string()}}}});
  auto cl = client();
  auto update = cl->check();
  ASSERT_TRUE(update && *update);
  auto done = cl->download_and_install(**update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(installed(), server.dir().read("new.AppImage"));
}

// A download that keeps below the rate floor over a whole window is abandoned
// with its own text, whether it trickles or goes silent; one above it ends.
TEST_F(AppImageClientTest, DownloadsBelowTheRateFloorAreAbandoned) {
  // The expected text names a floor of 1024 bytes a second over this one-second window.
  settings.min_rate_window = std::chrono::seconds(1);
  struct Case {
    const char* what;
    nlohmann::json route;
    std::string error;  // empty: installed
  } cases[] = {
      {"a byte every 100 ms", {{"file", package.string()}, {"chunked", true}, {"chunkBytes", 1}, {"delayMs", 100}},
       "the download was abandoned: fewer than 1024 bytes a second arrived over 1 seconds"},
      {"one byte, then silence", {{"file", package.string()}, {"chunked", true}, {"chunkBytes", 1}, {"delayMs", 600000}},
       "error sending request for url"},
      {"slow but above the floor", {{"file", package.string()}, {"chunked", true}, {"chunkBytes", 16384}, {"delayMs", 50}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    offer("0.9.826", server.sign(package), c.route);
    auto cl = client();
    auto update = cl->check();
    ASSERT_TRUE(update && *update);
    const auto started = std::chrono::steady_clock::now();
    auto done = cl->download_and_install(**update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error().text();
      EXPECT_EQ(installed(), server.dir().read("new.AppImage"));
      // An installed case has no failure checks to run.
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().text().starts_with(c.error)) << done.error().text();
    // Within a few windows, far from the hour-long bound of the whole download.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(installed(), "old version");
    EXPECT_EQ(install_dir(), std::vector<fs::path>{"Velmor.AppImage"});
  }
}

// The rate window starts when the answer's head arrives: the time a server
// takes to answer (connection, handshake, its own wait) is no slow body.
TEST_F(AppImageClientTest, TheRateWindowStartsWithTheAnswer) {
  // 3000 bytes a second, well above the floor, once it answers; its first
  // piece alone is below the floor of a window counted from the request.
  const auto file = server.dir().write("answer.bin", std::string(6000, 'a'));
  // The head waits 1.5 s; after that, 300 bytes every 100 ms deliver the 6000 bytes in about 2 s.
  server.set_routes({{"/slow-to-answer",
                      {{"file", file.string()}, {"chunked", true}, {"chunkBytes", 300}, {"delayMs", 100},
                       {"headDelayMs", 1500}}}});
  HttpOptions options;
  options.ca_file = server.ca_file().string();
  // The stall timeout is far longer than the head delay, so only the rate floor could end this
  // download.
  options.stall_timeout = std::chrono::seconds(30);
  options.min_bytes_per_second = 1024;
  options.min_rate_window = std::chrono::seconds(1);
  std::string body;
  auto done = http_download(server.url("/slow-to-answer"), options,
                            [&body](const char* data, std::size_t size, std::optional<std::uint64_t>) -> Status {
                              body.append(data, size);
                              return {};
                            });
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(body, std::string(6000, 'a'));
}

// A download first clears what killed processes left beside the AppImage.
TEST_F(AppImageClientTest, ADownloadRemovesTheLeftoversOfEndedProcesses) {
  // A leftover temporary file named as a download would name it, placed beside the AppImage before
  // any download.
  const auto leftover = server.dir().write("install/.Velmor.AppImage.update-99999999.tmp", std::string(4096, 'p'));
  // The package answers 404, so the download fails after the cleanup.
  offer("0.9.826", server.sign(package), {{"status", 404}, {"body", "gone"}});
  auto cl = client();
  auto update = cl->check();
  ASSERT_TRUE(update && *update);
  EXPECT_FALSE(cl->download_and_install(**update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {}));
  // The leftover is gone even though the download itself failed.
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(install_dir(), std::vector<fs::path>{"Velmor.AppImage"});
}

// A client can be made only with an existing AppImage file, a valid public key and an HTTPS
// endpoint.
TEST(AppImageClient, CannotBeMadeWithoutAnAppImageOrWithABadSetting) {
  testing::TempDir dir;
  const auto appimage = dir.write("Velmor.AppImage", "x");
  UpdaterSettings settings;
  settings.endpoint = "https://updates.example.test/{{target}}-{{arch}}.json";
  settings.public_key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTBBNUQxQUFENzdDOTkyQQpSV1FxbVh6WHF0R2xFQnRzRm96akNPZDJzQ1ZV"
      "dW5GMjA1MWViSW5GcldkYmx2SVlYYWplRnFJago=";
  // The base settings build a client, so each case below fails only because of its one changed
  // field.
  EXPECT_TRUE(make_appimage_client(settings, "0.9.825", appimage.string()));
  // A missing path means the program was not installed as an AppImage. A relative name, a path
  // that does not exist and a directory all count as not found. An empty key and an http endpoint
  // are refused when the client is made.
  struct Case {
    std::optional<std::string> appimage;
    std::string endpoint;
    std::string key;
    std::string error;
  } cases[] = {
      {std::nullopt, settings.endpoint, settings.public_key,
       "This copy of Velmor was not installed as an AppImage and cannot update itself."},
      {"Velmor.AppImage", settings.endpoint, settings.public_key, "cannot be found"},
      {(dir / "missing").string(), settings.endpoint, settings.public_key, "cannot be found"},
      {dir.path().string(), settings.endpoint, settings.public_key, "cannot be found"},
      {appimage.string(), settings.endpoint, "", "the update public key is not a minisign public key"},
      {appimage.string(), "http://updates.example.test/x.json", settings.public_key,
       "refusing to fetch http://updates.example.test/x.json: updates are fetched over HTTPS only"},
  };
  for (const auto& c : cases) {
    auto s = settings;
    s.endpoint = c.endpoint;
    s.public_key = c.key;
    // The optional path is passed through as it is, so std::nullopt reaches the constructor
    // unchanged.
    auto made = make_appimage_client(s, "0.9.825", c.appimage);
    ASSERT_FALSE(made) << c.error;
    EXPECT_NE(made.error().text().find(c.error), std::string::npos) << made.error().text();
  }
}

}  // namespace
}  // namespace velmor::updater
