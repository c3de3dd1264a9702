/*
 * Reads and writes the over-the-air state files kept under the relay data directory. read_bounded
 * turns a size-bounded file read into bytes or a one-line problem, parse_document accepts only
 * UTF-8 JSON without a byte-order mark, and read_checked joins the two so that a missing file
 * means "no value" rather than an error. The public readers differ only in whether symbolic links
 * are followed and whether the problem is kept. rewrite_state re-reads state.json immediately
 * before writing it, so that changes the relay made in the meantime are kept.
 */
#include "overlay/state_files.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "base/os_error.hpp"
#include "base/regular_file.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"

namespace velmor::sidecar_overlay {
using nlohmann::json;

namespace {

// The file's bytes, or why they cannot be had; ENOENT is told apart so that
// a missing file reads as "no state" without a complaint.
struct FileRead {
  std::optional<std::string> bytes;
  // Set only when the open fails, and zero otherwise, so read_checked treats a file as missing
  // only when the open itself reported ENOENT.
  int error_number = 0;
  std::string problem;
};

// Maps each RegularFileError kind to the short phrase used in logs. On success only `bytes` is
// set.
FileRead read_bounded(const std::filesystem::path& path, bool follow_links) {
  using Kind = RegularFileError::Kind;
  FileRead result;
  auto bytes = read_regular_file(path, kMaxJsonFileBytes, follow_links);
  if (bytes) {
    result.bytes = std::move(*bytes);
    return result;
  }
  const RegularFileError& error = bytes.error();
  switch (error.kind) {
    case Kind::open_failed:
      result.error_number = error.error_number;
      // When links are not followed, ELOOP from the open is reported as a link and not as the raw
      // OS text.
      result.problem =
          error.error_number == ELOOP && !follow_links ? "is a symbolic link" : os_error_text(error.error_number);
      break;
    case Kind::directory:
      result.problem = "is a directory";
      break;
    case Kind::stat_failed:
    // A failed stat is reported the same way as a non-regular file.
    case Kind::not_regular:
      result.problem = "is not a regular file";
      break;
    case Kind::too_large:
      result.problem = fmt::format("is larger than {} bytes", kMaxJsonFileBytes);
      break;
    case Kind::read_failed:
      result.problem = os_error_text(error.error_number);
      break;
  }
  return result;
}

std::expected<nlohmann::json, std::string> parse_document(const std::string& bytes) {
  if (!is_valid_utf8(bytes)) return std::unexpected<std::string>("is not UTF-8");
  // A byte-order mark is not JSON.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected<std::string>("starts with a byte-order mark");
  // Our reader bounds the nesting depth: copying and writing a value recurse.
  auto value = strict_json::read_value(bytes);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

// Three outcomes: a parsed value, an empty optional for a file absent at open, or the reason the
// file cannot be used.
std::expected<std::optional<nlohmann::json>, std::string> read_checked(const std::filesystem::path& path,
                                                                      bool follow_links) {
  FileRead file = read_bounded(path, follow_links);
  if (!file.bytes) {
    // Every other failure, including EACCES or a file that is too large, becomes an error.
    if (file.error_number == ENOENT) return std::optional<nlohmann::json>();
    return std::unexpected(std::move(file.problem));
  }
  auto value = parse_document(*file.bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<nlohmann::json>(std::move(*value));
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  return read_bounded(path, /*follow_links=*/true).bytes;
}

std::filesystem::path sidecar_ota_dir(const std::filesystem::path& relay_data_dir) {
  return relay_data_dir / "sidecar-ota";
}

std::filesystem::path state_path(const std::filesystem::path& relay_data_dir) {
  return sidecar_ota_dir(relay_data_dir) / "state.json";
}

std::optional<nlohmann::json> read_json(const std::filesystem::path& path) {
  auto read = read_checked(path, /*follow_links=*/true);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::expected<std::optional<nlohmann::json>, std::string> read_data_json(const std::filesystem::path& path) {
  return read_checked(path, /*follow_links=*/false);
}

StateRead read_state_checked(const std::filesystem::path& relay_data_dir) {
  // This default is returned both for a missing state.json, with no problem set, and for an
  // unusable one.
  StateRead result{json{{"bad", json::array()}}, std::nullopt};
  auto value = read_data_json(state_path(relay_data_dir));
  if (!value) {
    result.problem = std::move(value.error());
  } else if (*value && (*value)->is_object()) {
    result.state = std::move(**value);
  } else if (*value) {
    result.problem = "is not a JSON object";
  }
  return result;
}

nlohmann::json read_state(const std::filesystem::path& relay_data_dir) {
  return read_state_checked(relay_data_dir).state;
}

nlohmann::json& object_field(nlohmann::json& state) {
  json& attempts = state["attempts"];
  if (!attempts.is_object()) attempts = json::object();
  return attempts;
}

// Example: 7 gives 7, -1 gives nothing, and 7.0 gives nothing because a float is neither integer
// type.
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
  // The returned reference points either into `object` or to the static null, so it never dangles
  // after this function returns.
  return found == object.end() ? null_value : *found;
}

Status rewrite_state(const std::filesystem::path& relay_data_dir, const nlohmann::json& known,
                     const std::function<void(nlohmann::json&)>& change) {
  auto fresh = read_data_json(state_path(relay_data_dir));
  // Any failed or non-object re-read, including a missing file, falls back to the caller's
  // `known`.
  json state = fresh && *fresh && (*fresh)->is_object() ? std::move(**fresh) : known;
  // This guard ensures `change` always receives an object, even when `known` itself was not one.
  if (!state.is_object()) state = json{{"bad", json::array()}};
  change(state);
  return write_json_atomic(state_path(relay_data_dir), state);
}

}  // namespace velmor::sidecar_overlay
