/*
 * Carries out the fall-back to the installed version in two halves that share only the returned
 * InstalledVersionChoice. The publish half condemns the active relay publish in the sidecar-ota
 * state through mark_bad and an atomic write. The interface half appends a record to
 * ui-ota/quarantine.log unless one with the same identity is already there, then rewrites
 * ui-ota/state.json so the quarantined version is no longer current and is named as previous. A
 * failure in either half is logged and added to failures without stopping the other half.
 */
#include "overlay/installed_version.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "overlay/log_target.hpp"
#include "overlay/quarantine.hpp"
#include "overlay/quarantine_log.hpp"
#include "overlay/state_files.hpp"

namespace velmor::sidecar_overlay {
namespace {

using nlohmann::json;

// The first `count` characters of UTF-8 text (continuation bytes never start one).
std::string first_chars(const std::string& text, std::size_t count) {
  // end walks bytes and seen counts character starts; the loop stops at the start of character
  // number count+1, so for "abcdef" and 2 it stops at index 2 and returns "ab". Text with no more
  // than count characters is returned whole.
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size(); ++end) {
    const bool starts_char = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    if (starts_char && seen++ == count) break;
  }
  return text.substr(0, end);
}

// The interface version that is current, as the relay set it.
struct UiVersion {
  std::string version;
  std::optional<std::string> revision;

  const std::string& identity() const { return revision ? *revision : version; }
  // A revision longer than 12 characters is cut to its first 12, giving "1.2.3 (abcdef012345)";
  // without a revision the label is the bare version.
  std::string label() const { return revision ? fmt::format("{} ({})", version, first_chars(*revision, 12)) : version; }
  bool is_current_in(const json& ui_state) const {
    const json& current = member_or_null(ui_state, "current");
    const json& current_version = member_or_null(current, "version");
    const json& current_revision = member_or_null(current, "revision");
    // Both fields must match: a current entry with the same version but another revision, or with
    // a revision where this one has none, is a different version.
    return current_version == version &&
           (current_revision.is_string() ? std::optional(current_revision.get<std::string>()) : std::nullopt) ==
               revision;
  }
};

std::optional<UiVersion> current_ui_version(const json& ui_state) {
  if (!ui_state.is_object()) return std::nullopt;
  const json& current = member_or_null(ui_state, "current");
  const json& version = member_or_null(current, "version");
  if (!version.is_string()) return std::nullopt;
  const json& revision = member_or_null(current, "revision");
  return UiVersion{version.get<std::string>(),
                   revision.is_string() ? std::optional(revision.get<std::string>()) : std::nullopt};
}

void condemn_current_publish(const std::filesystem::path& relay_data_dir, InstalledVersionChoice& choice) {
  json state = read_state(relay_data_dir);
  const json& current_id = member_or_null(member_or_null(state, "current"), "publishId");
  // A state without a current publish id, or with an empty one, leaves sidecar unset and adds no
  // failure, since there was nothing to abandon.
  if (!current_id.is_string() || current_id.get_ref<const std::string&>().empty()) return;
  const std::string id = current_id.get<std::string>();
  mark_bad(state, id, kInstalledVersionReason);
  const Status written = write_json_atomic(state_path(relay_data_dir), state);
  // sidecar is set only after the condemnation reached disk, so the choice never names a publish
  // that is still active in the stored state.
  if (written) {
    choice.sidecar = id;
    return;
  }
  std::string message =
      fmt::format("sidecar-ota: could not condemn {} for the installed version: {}", id, written.error().text());
  log::error(kLogTarget, log::clip_for_log(message));
  choice.failures.push_back(std::move(message));
}

void quarantine_current_ui(const std::filesystem::path& relay_data_dir, std::chrono::system_clock::time_point now,
                           InstalledVersionChoice& choice) {
  const std::filesystem::path ui_dir = relay_data_dir / "ui-ota";
  const std::filesystem::path state_file = ui_dir / "state.json";
  const std::filesystem::path log_file = ui_dir / "quarantine.log";
  const auto ui_read = read_data_json(state_file);
  if (!ui_read) {
    log::warn(kLogTarget, fmt::format("ui-ota: {} cannot be used ({}); no interface to quarantine",
                                      state_file.string(), ui_read.error()));
    return;
  }
  const auto& ui_state = *ui_read;
  const auto ui = ui_state ? current_ui_version(*ui_state) : std::nullopt;
  if (!ui) return;

  // An unreadable log reads as empty, so the record is appended again rather than skipped; a
  // version already recorded is not appended a second time.
  if (!is_quarantined(read_file(log_file).value_or(""), ui->identity())) {
    json record{{"version", ui->version},
                {"reason", std::string(kInstalledVersionReason)},
                {"at", iso_from_ms(ms_since_epoch(now))}};
    if (ui->revision) record["revision"] = *ui->revision;
    const Status appended = append_quarantine_record(log_file, record);
    // On a failed append, state.json is left untouched and ui stays unset, so current still names
    // this interface.
    if (!appended) {
      std::string message = fmt::format("ui-ota: could not quarantine {} for the installed version: {}", ui->version,
                                        appended.error().text());
      log::error(kLogTarget, log::clip_for_log(message));
      choice.failures.push_back(std::move(message));
      return;
    }
  }

  // Read again: the relay may have changed the state since. A `current` it
  // has meanwhile moved to another version was not quarantined and stays.
  auto fresh_read = read_data_json(state_file);
  // An unreadable or non-object fresh state falls back to the state read at the start, so the
  // update is still written.
  json fresh = fresh_read && *fresh_read ? std::move(**fresh_read) : json();
  if (!fresh.is_object()) fresh = *ui_state;
  if (ui->is_current_in(fresh)) fresh.erase("current");
  fresh["previous"] = ui->version;
  const Status written = write_json_atomic(state_file, fresh);
  if (!written) {
    std::string message = fmt::format("ui-ota: quarantined {}, but state.json could not be updated: {}", ui->version,
                                      written.error().text());
    log::warn(kLogTarget, log::clip_for_log(message));
    // The relay still serves this interface, so the installed one was not chosen.
    choice.failures.push_back(std::move(message));
  }
  // ui is set even when the state write failed, because the quarantine record exists by then; the
  // failure entry is what tells the caller the choice did not fully succeed.
  choice.ui = ui->label();
}

}  // namespace

InstalledVersionChoice use_installed_version(const std::filesystem::path& relay_data_dir,
                                             std::chrono::system_clock::time_point now) {
  InstalledVersionChoice choice;
  condemn_current_publish(relay_data_dir, choice);
  quarantine_current_ui(relay_data_dir, now, choice);
  return choice;
}

}  // namespace velmor::sidecar_overlay
