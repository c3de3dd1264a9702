#include "overlay/state_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.hpp"

namespace velmor::sidecar_overlay {
using nlohmann::json;

std::optional<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

std::filesystem::path sidecar_ota_dir(const std::filesystem::path& relay_data_dir) {
  return relay_data_dir / "sidecar-ota";
}

std::filesystem::path state_path(const std::filesystem::path& relay_data_dir) {
  return sidecar_ota_dir(relay_data_dir) / "state.json";
}

std::optional<nlohmann::json> read_json(const std::filesystem::path& path) {
  const auto bytes = read_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  // The parser would skip a byte-order mark; it is not JSON, so refuse it.
  if (bytes->starts_with("\xEF\xBB\xBF")) return std::nullopt;
  json value = json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

nlohmann::json read_state(const std::filesystem::path& relay_data_dir) {
  auto value = read_json(state_path(relay_data_dir));
  if (value && value->is_object()) return std::move(*value);
  return json{{"bad", json::array()}};
}

nlohmann::json& object_field(nlohmann::json& state) {
  json& attempts = state["attempts"];
  if (!attempts.is_object()) attempts = json::object();
  return attempts;
}

std::optional<std::uint64_t> unsigned_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view key) {
  static const json null_value;  // immutable, so not state
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

Status rewrite_state(const std::filesystem::path& relay_data_dir, const std::function<void(nlohmann::json&)>& change) {
  json state = read_state(relay_data_dir);
  change(state);
  return write_json_atomic(state_path(relay_data_dir), state);
}

}  // namespace velmor::sidecar_overlay
