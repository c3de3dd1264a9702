// The loopback HTTPS update server of tests/fixtures/update-server.cjs, with a
// throwaway certificate trusted only through the CA-file setting, and a
// throwaway minisign key pair to sign packages with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/child_process.hpp"
#include "support/temp_dir.hpp"

namespace velmor::updater::testing_support {

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();

  std::string url(std::string_view path) const;
  // The same routes over plain HTTP.
  std::string plain_url(std::string_view path) const;
  // Replaces the answers (see the fixture's comment for their form).
  void set_routes(const nlohmann::json& routes);
  // The requests served so far, oldest first ({path, headers}).
  nlohmann::json requests() const;

  // Signs `file` with the throwaway key; Base64 of the .minisig text.
  std::string sign(const std::filesystem::path& file, std::string_view key = "update") const;
  // Base64 of the throwaway public-key file.
  std::string public_key(std::string_view key = "update") const;
  std::filesystem::path ca_file() const { return dir_ / "cert.pem"; }
  const velmor::testing::TempDir& dir() const { return dir_; }

 private:
  velmor::testing::TempDir dir_;
  std::optional<ChildProcess> node_;
  UniqueFd stdin_;
  int port_ = 0;
  int http_port_ = 0;
};

}  // namespace velmor::updater::testing_support
