/*
 * Reads and appends ui-ota/quarantine.log, a file of one JSON record per line. is_quarantined
 * scans it for an identity, and append_quarantine_record adds one record and syncs it to disk.
 */
#include "overlay/quarantine_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"
#include "base/strict_json.hpp"

namespace velmor::sidecar_overlay {
namespace {

using nlohmann::json;

std::optional<std::string> identity_of(const json& record) {
  if (!record.is_object()) return std::nullopt;
  // revision is tried before version, so a record with a string revision never matches by its
  // version alone.
  for (const char* key : {"revision", "version"}) {
    const auto found = record.find(key);
    if (found != record.end() && found->is_string()) return found->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

bool is_quarantined(std::string_view log_text, std::string_view identity) {
  while (!log_text.empty()) {
    const std::size_t newline = log_text.find('\n');
    std::string_view line = log_text.substr(0, newline);
    // Only a line ended by a newline loses a trailing carriage return; a final line without a
    // newline is still read.
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    log_text.remove_prefix(newline == std::string_view::npos ? log_text.size() : newline + 1);

    // Our reader bounds the nesting depth of a line the relay could have damaged.
    const auto record = strict_json::read_value(line);
    if (!record) continue;
    if (identity_of(*record) == identity) return true;
  }
  return false;
}

Status append_quarantine_record(const std::filesystem::path& log_path, const nlohmann::json& record) {
  std::string line;
  try {
    // dump throws on strings that are not valid UTF-8; that becomes a failed status instead of an
    // exception.
    line = record.dump() + "\n";
  } catch (const json::exception& error) {
    return fail(error.what());
  }
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  // One write, so a concurrent appender never interleaves inside the line.
  const ssize_t written = ::write(fd, line.data(), line.size());
  Status status;
  if (written < 0) {
    status = fail(os_error_text(errno));
  } else if (static_cast<std::size_t>(written) != line.size()) {
    status = fail("short write to the quarantine log");
  } else if (::fsync(fd) != 0) {
    status = fail(os_error_text(errno));
  }
  // A close error is reported only when everything before it succeeded, so the first failure is
  // the one returned.
  if (::close(fd) != 0 && status) status = fail(os_error_text(errno));
  return status;
}

}  // namespace velmor::sidecar_overlay
