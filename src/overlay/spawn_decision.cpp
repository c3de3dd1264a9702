/*
 * Decides whether the relay starts from the current over-the-air publish or from the package;
 * every refusal is an unexpected reason to run the packaged relay. resolve_spawn_at checks the
 * current publish in a fixed order: id, bad list, boot attempts, manifest, kind, compatibility
 * (admission facts when the package has them, else exact stamps), age, spawn plan, files and
 * node_modules, then the liveness streak. Only after all of these pass does it record the boot
 * attempt and liveness in state.json, and a failure to record them refuses the spawn.
 */
#include "overlay/spawn_decision.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <variant>

#include "log/log.hpp"
#include "overlay/admission.hpp"
#include "overlay/liveness.hpp"
#include "overlay/log_target.hpp"
#include "overlay/manifest_paths.hpp"
#include "overlay/package_facts.hpp"
#include "overlay/quarantine.hpp"
#include "overlay/state_files.hpp"

namespace velmor::sidecar_overlay {
namespace {

using nlohmann::json;
using Decision = std::expected<OverlaySpawn, std::string>;

// Every refusal goes through here; the unexpected value carries the reason the packaged relay is
// used instead.
std::unexpected<std::string> packaged(std::string reason) { return std::unexpected<std::string>(std::move(reason)); }

std::string text_or_empty(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Whatever stands in for a package version and build date in the age check.
struct PackageAge {
  std::string version;
  std::optional<std::string> build_date;
};

// Steps of the admission path: protocol, admission itself, sequence and the
// channel's high-water mark.
std::expected<PackageAge, std::string> judge_by_admission(const std::string& id, const json& state,
                                                          const json& manifest,
                                                          const std::filesystem::path& build_info_path,
                                                          const admission::AdmissionHost& host) {
  // An unreadable build-info.json becomes null, leaving every field read from it below null as
  // well.
  const json build_info = read_json(build_info_path).value_or(json());
  const json& compat = member_or_null(manifest, "compat");
  const auto package_protocol = admission::parse_strict_integer(member_or_null(build_info, "protocol"));
  const json& raw_protocol = member_or_null(compat, "protocol");
  const auto bundle_protocol = admission::parse_strict_integer(raw_protocol);
  // The bundle may use a newer protocol than the package but not an older one; either side
  // unparsable refuses, and the message shows the raw JSON of an unparsable bundle value.
  if (!package_protocol || !bundle_protocol || *bundle_protocol < *package_protocol)
    return packaged(fmt::format("sidecar bundle {}: protocol {} is not an integer at or above the package's {}", id,
                                bundle_protocol ? std::to_string(*bundle_protocol) : raw_protocol.dump(),
                                package_protocol ? std::to_string(*package_protocol) : "(unreadable)"));

  const admission::Verdict verdict = admission::explain_admission(manifest, host);
  if (!verdict.admitted())
    return packaged(fmt::format("sidecar bundle {}: refused by admission: {}", id, verdict.describe()));

  const auto sequence =
      admission::parse_strict_integer(member_or_null(member_or_null(manifest, "publish"), "sequence"));
  if (!sequence) return packaged(fmt::format("sidecar bundle {}: no integer publish.sequence", id));

  const json& channel = member_or_null(member_or_null(state, "current"), "channel");
  if (channel.is_string()) {
    const auto& name = channel.get_ref<const std::string&>();
    // A channel whose high-water is missing or unparsable reads as 0; a sequence equal to the mark
    // passes, and only one below it is refused.
    const auto high_water =
        admission::parse_strict_integer(member_or_null(member_or_null(state, "highWater"), name)).value_or(0);
    if (*sequence < high_water)
      return packaged(fmt::format("sidecar bundle {}: publish {} is below the {} channel's high-water {}", id,
                                  *sequence, name, high_water));
  }

  // The package version is taken from the host fact "<platform>:app", for example "linux:app";
  // without that fact it is empty.
  const auto app = host.facts.find(host.platform + ":app");
  const json& build_date = member_or_null(build_info, "buildDate");
  return PackageAge{app == host.facts.end() ? std::string() : app->second,
                    build_date.is_string() ? std::optional(build_date.get<std::string>()) : std::nullopt};
}

// Steps of a package without admission facts: its stamps must match exactly.
std::expected<PackageAge, std::string> judge_by_stamps(const std::string& id, const json& manifest,
                                                       const std::filesystem::path& build_info_path) {
  const auto stamps = read_packaged_stamps(build_info_path);
  if (!stamps) return packaged("this package carries neither admission facts nor sidecar OTA stamps");
  const json& compat = member_or_null(manifest, "compat");

  const json& protocol = member_or_null(compat, "protocol");
  // An integer in the JSON text, not a fraction that happens to be whole.
  const bool same_protocol =
      protocol.is_number_unsigned()
          ? protocol.get<std::uint64_t>() == static_cast<std::uint64_t>(stamps->protocol) && stamps->protocol >= 0
          : protocol.is_number_integer() && protocol.get<std::int64_t>() == stamps->protocol;
  if (!same_protocol)
    return packaged(fmt::format("sidecar bundle {}: protocol {} != host {}", id, protocol.dump(), stamps->protocol));

  // The comparison is exact and case-sensitive; a missing or non-string value differs.
  const auto differs = [&](const char* key, const std::string& expected) {
    const json& value = member_or_null(compat, key);
    return !value.is_string() || value.get_ref<const std::string&>() != expected;
  };
  if (differs("migrationIdentity", stamps->migration_identity))
    return packaged(fmt::format("sidecar bundle {}: migrationIdentity does not equal the package's", id));
  if (differs("runtimeLockHash", stamps->runtime_lock_hash))
    return packaged(fmt::format("sidecar bundle {}: runtimeLockHash does not equal the package's", id));
  return PackageAge{stamps->version, stamps->build_date};
}

struct SpawnPlan {
  std::string entry;
  std::vector<std::string> args;
};

std::optional<SpawnPlan> spawn_plan(const json& manifest) {
  const json& spawn = member_or_null(member_or_null(manifest, "compat"), "spawn");
  // No spawn object, whether absent or null, means the default entry with no arguments.
  if (spawn.is_null()) return SpawnPlan{"server-bundle.cjs", {}};
  const json& entry = member_or_null(spawn, "entry");
  if (!entry.is_string() || !admission::is_spawn_entry_path(entry.get_ref<const std::string&>())) return std::nullopt;
  SpawnPlan plan{entry.get<std::string>(), {}};
  // args is optional, but once it is present, one argument failing the grammar refuses the whole
  // plan rather than being dropped.
  if (spawn.contains("args")) {
    const json& args = spawn["args"];
    if (!args.is_array()) return std::nullopt;
    for (const json& arg : args) {
      if (!arg.is_string() || !admission::is_spawn_arg(arg.get_ref<const std::string&>())) return std::nullopt;
      plan.args.push_back(arg.get<std::string>());
    }
  }
  return plan;
}

// Every listed file present, a regular file, and exactly its listed size.
// Contents are not hashed: the relay verified them when it downloaded them.
std::optional<std::string> check_files(const std::string& id, const json& files,
                                       const std::filesystem::path& relay_dir) {
  for (const json& file : files) {
    // A file entry without a string path gives an empty path, which join_manifest_path refuses for
    // lacking its leading "/".
    const std::string path = text_or_empty(member_or_null(file, "path"));
    const auto joined = join_manifest_path(relay_dir, path);
    if (!joined)
      return fmt::format("sidecar bundle {}: manifest path {} is not a plain relative path", id, log::debug(path));
    const auto size = unsigned_integer(member_or_null(file, "size"));
    if (!size) return fmt::format("sidecar bundle {}: {} has no size", id, path);
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file of the right size passes and a
    // dangling one reads as missing.
    if (::stat(joined->c_str(), &info) != 0) return fmt::format("sidecar bundle {}: {} missing", id, path);
    const auto length = static_cast<std::uint64_t>(info.st_size);
    if (!S_ISREG(info.st_mode) || length != *size)
      return fmt::format("sidecar bundle {}: {} is {} bytes, manifest says {}", id, path, length, *size);
  }
  // An empty list passes here; resolve_spawn_at has already required the spawn entry to be among
  // the files.
  return std::nullopt;
}

}  // namespace

std::expected<OverlaySpawn, std::string> resolve_spawn_at(const std::filesystem::path& relay_data_dir,
                                                          const std::optional<std::filesystem::path>& build_info,
                                                          const disclosure::HostDisclosure& host,
                                                          std::chrono::system_clock::time_point now) {
  StateRead read = read_state_checked(relay_data_dir);
  // An unusable state is only warned about, and the checks go on with read.state.
  if (read.problem) {
    log::warn(kLogTarget, fmt::format("sidecar-ota: {} cannot be used ({}); reading it as no state",
                                      state_path(relay_data_dir).string(), *read.problem));
  }
  json& state = read.state;
  const json& current_id = member_or_null(member_or_null(state, "current"), "publishId");
  if (!current_id.is_string() || current_id.get_ref<const std::string&>().empty())
    return packaged("no sidecar bundle activated");
  const std::string id = current_id.get<std::string>();
  // The id names a directory below sidecar-ota; anything but one plain name
  // could point elsewhere on disk.
  if (!is_plain_component(id))
    return packaged(fmt::format("sidecar bundle {}: publish id is not a plain directory name", log::debug(id)));

  const json& bad = member_or_null(state, "bad");
  // Only string members are compared; other members of bad are ignored.
  if (bad.is_array() && std::any_of(bad.begin(), bad.end(), [&](const json& m) { return m.is_string() && m == id; }))
    return packaged(fmt::format("sidecar bundle {} is marked bad", id));

  const std::uint64_t attempts = boot_attempts(state, id);
  // Attempts are raised before each spawn and reset at READY, so a stored 3 means three starts
  // since the last READY; the fourth start condemns instead of spawning.
  if (attempts >= kMaxBootAttempts) {
    const std::string reason = fmt::format("failed to boot {} times", attempts);
    quarantine_publish(relay_data_dir, state, id, reason);
    return packaged(fmt::format("sidecar bundle {} {}; marked bad", id, reason));
  }

  if (!build_info) return packaged("this package has no build-info.json");

  const std::filesystem::path publish_dir = sidecar_ota_dir(relay_data_dir) / id;
  const std::filesystem::path manifest_path = publish_dir / "manifest.json";
  const auto manifest_read = read_data_json(manifest_path);
  if (!manifest_read) {
    // A publish whose manifest cannot be read must not be retried forever:
    // its boot attempt counts, so it is condemned like one that never boots.
    log::warn(kLogTarget, fmt::format("sidecar-ota: {} cannot be used ({})", manifest_path.string(),
                                      manifest_read.error()));
    // The count goes through rewrite_state like a normal start; if it cannot be written, the
    // refusal says so instead.
    const Status counted =
        rewrite_state(relay_data_dir, state, [&](json& fresh) { object_field(fresh)[id] = attempts + 1; });
    if (!counted)
      return packaged(
          fmt::format("sidecar bundle {}: could not record the boot attempt: {}", id, counted.error().text()));
    return packaged(fmt::format("sidecar bundle {} has an unreadable manifest ({}); boot attempt counted", id,
                                manifest_read.error()));
  }
  // A manifest that is absent or not an object refuses without counting a boot attempt.
  if (!*manifest_read || !(*manifest_read)->is_object())
    return packaged(fmt::format("sidecar bundle {} has no manifest", id));
  const json& manifest = **manifest_read;

  const json& kind = member_or_null(manifest, "kind");
  if (kind != "sidecar-bundle")
    return packaged(fmt::format("sidecar bundle {}: kind {} is not a {}", id, kind.dump(), "sidecar-bundle"));

  const auto admission_host = packaged_admission_host(*build_info, host);
  // Admission facts decide the path: with them the protocol may rise and admission, sequence and
  // high-water are checked; without them the stamps must equal the package's.
  const auto age = admission_host ? judge_by_admission(id, state, manifest, *build_info, *admission_host)
                                  : judge_by_stamps(id, manifest, *build_info);
  if (!age) return packaged(age.error());

  // A missing version or createdAt becomes empty text; an empty creation time counts as older when
  // the versions are equal.
  const std::string version = text_or_empty(member_or_null(manifest, "version"));
  const std::string created_at = text_or_empty(member_or_null(manifest, "createdAt"));
  if (is_below_package(version, created_at, age->version, age->build_date))
    return packaged(fmt::format("sidecar bundle {} ({}, created {}) is older than the packaged {} (built {})", id,
                                version, created_at, age->version, age->build_date.value_or("?")));

  const auto plan = spawn_plan(manifest);
  if (!plan) return packaged(fmt::format("sidecar bundle {}: malformed spawn", id));

  const std::filesystem::path relay_dir = publish_dir / "relay";
  const json& files = member_or_null(manifest, "files");
  if (!files.is_array()) return packaged(fmt::format("sidecar bundle {}: manifest lists no files", id));
  // Manifest paths carry a leading "/", so the entry "dist/server.cjs" must appear as
  // "/dist/server.cjs".
  const std::string entry_key = "/" + plan->entry;
  const bool entry_listed = std::any_of(files.begin(), files.end(), [&](const json& file) {
    const json& path = member_or_null(file, "path");
    return path.is_string() && path == entry_key;
  });
  if (!entry_listed)
    return packaged(fmt::format("sidecar bundle {}: spawn entry {} is not one of its files", id, plan->entry));
  if (auto problem = check_files(id, files, relay_dir)) return packaged(std::move(*problem));

  std::error_code ec;
  // is_directory follows the link, so a dangling node_modules link reads as false; an error is
  // kept in ec and refuses the same way.
  if (!std::filesystem::is_directory(relay_dir / "node_modules", ec))
    return packaged(fmt::format("sidecar bundle {}: node_modules link missing or dangling", id));

  auto step = liveness_step(member_or_null(state, "liveness"), id, member_or_null(state, "lastPollAttemptAt"),
                            ms_since_epoch(now));
  // Liveness comes last among the checks, so a publish that fails an earlier one never extends or
  // triggers the streak.
  if (auto* condemned = std::get_if<Condemnation>(&step)) {
    quarantine_publish(relay_data_dir, state, id, condemned->reason);
    return packaged(fmt::format("sidecar bundle {} {}; marked bad", id, condemned->reason));
  }

  // The checks above took a while; the relay may have written the state since.
  const json& liveness = std::get<json>(step);
  // The attempt and the liveness are written together; a failed write refuses the spawn, so the
  // publish never runs with its attempt uncounted.
  const Status recorded = rewrite_state(relay_data_dir, state, [&](json& fresh) {
    object_field(fresh)[id] = attempts + 1;
    fresh["liveness"] = liveness;
  });
  if (!recorded)
    return packaged(
        fmt::format("sidecar bundle {}: could not record the boot attempt: {}", id, recorded.error().text()));

  // The entry is joined under the same rules as the listed files; a refusal there is reported as a
  // malformed spawn.
  const auto entry = join_manifest_path(relay_dir, entry_key);
  if (!entry) return packaged(fmt::format("sidecar bundle {}: malformed spawn", id));
  return OverlaySpawn{id, relay_dir, *entry, plan->args};
}

}  // namespace velmor::sidecar_overlay
