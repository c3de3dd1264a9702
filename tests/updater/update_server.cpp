/*
 * Starts the node update-server fixture on loopback and talks to it only through files in a temp
 * dir. The constructor creates a self-signed certificate and two minisign key pairs, writes empty
 * routes, spawns node and reads the HTTPS and HTTP ports it prints. set_routes rewrites
 * routes.json, and requests() parses the server's requests.jsonl. sign and public_key shell out to
 * minisign and base64. The destructor closes the server's stdin and kills it if it has not ended
 * within five seconds.
 */
#include "update_server.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/atomic_file.hpp"

namespace velmor::updater::testing_support {
namespace {

// A failing command is recorded as a non-fatal test failure and the caller carries on, so later
// steps may then meet missing files.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "failed: " << command;
}

}  // namespace

UpdateServer::UpdateServer() {
  const auto d = dir_.path().string();
  run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                  "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost "
                  "-keyout '{0}/key.pem' -out '{0}/cert.pem' >/dev/null 2>&1",
                  d));
  // The pairs land as update.pub/update.key and other.pub/other.key; sign() and public_key() pick
  // one by that name.
  for (const char* key : {"update", "other"}) {
    run(fmt::format("minisign -G -W -p '{0}/{1}.pub' -s '{0}/{1}.key' >/dev/null 2>&1", d, key));
  }
  // Written before spawning, so the routes file named in the server's arguments already exists.
  set_routes(nlohmann::json::object());
  ProcessSpec spec;
  spec.program = velmor::testing::node_binary();
  spec.args = {velmor::testing::fixture("update-server.cjs").string(), d + "/routes.json", d + "/cert.pem",
               d + "/key.pem", d + "/requests.jsonl"};
  spec.stderr_mode = StdioMode::Inherit;
  spec.end_with_us = true;
  auto child = ChildProcess::spawn(spec);
  if (!child) {
    ADD_FAILURE() << "cannot start node: " << child.error().message;
    return;
  }
  node_.emplace(std::move(*child));
  stdin_ = node_->take_stdin();
  UniqueFd out = node_->take_stdout();
  // Reads one byte at a time until a newline, end of input or a read error, and returns whatever
  // it has so far.
  auto read_line = [&out] {
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  const std::string line = read_line();
  const std::string plain = read_line();
  // The first line must announce the HTTPS port and the second the HTTP port; otherwise the test
  // fails and both ports stay 0.
  if (!line.starts_with("PORT ") || !plain.starts_with("HTTP_PORT ")) {
    ADD_FAILURE() << "update server did not start: " << line;
    return;
  }
  port_ = std::stoi(line.substr(5));
  http_port_ = std::stoi(plain.substr(10));
}

UpdateServer::~UpdateServer() {
  stdin_.reset();  // the server ends when its input does
  // If waiting fails or the server has not ended within five seconds, it is killed.
  if (node_ && !node_->wait_for(std::chrono::seconds(5)).value_or(std::nullopt)) (void)node_->kill();
}

std::string UpdateServer::url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

std::string UpdateServer::plain_url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", http_port_, path);
}

// Written atomically, so the server reading the same file never sees half-written JSON.
void UpdateServer::set_routes(const nlohmann::json& routes) {
  ASSERT_TRUE(write_file_atomic(dir_ / "routes.json", routes.dump()));
}

nlohmann::json UpdateServer::requests() const {
  auto out = nlohmann::json::array();
  std::istringstream in(dir_.read("requests.jsonl"));
  // Each line of the log is one JSON object, appended in the order the requests were served.
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::string UpdateServer::sign(const std::filesystem::path& file, std::string_view key) const {
  // The signature and its Base64 form go to fixed file names, so each call overwrites the previous
  // result.
  const auto sig = dir_ / "last.minisig";
  run(fmt::format("minisign -S -s '{}' -m '{}' -x '{}' -t 'velmor update' >/dev/null 2>&1",
                  (dir_ / (std::string(key) + ".key")).string(), file.string(), sig.string()));
  run(fmt::format("base64 -w0 '{}' > '{}'", sig.string(), (dir_ / "last.b64").string()));
  return dir_.read("last.b64");
}

std::string UpdateServer::public_key(std::string_view key) const {
  run(fmt::format("base64 -w0 '{}' > '{}'", (dir_ / (std::string(key) + ".pub")).string(),
                  (dir_ / "pub.b64").string()));
  return dir_.read("pub.b64");
}

}  // namespace velmor::updater::testing_support
