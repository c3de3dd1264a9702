/*
 * Reads build-info.json, and host-facts.json in the same directory, into the facts an over-the-air
 * publish is judged against, and orders a publish's age against the package's. Each reader returns
 * nothing on a missing or malformed field rather than a partial result.
 */
#include "overlay/package_facts.hpp"

#include <algorithm>
#include <limits>

#include "overlay/admission_host.hpp"
#include "overlay/state_files.hpp"

namespace velmor::sidecar_overlay {
namespace {

using nlohmann::json;

bool is_hex64(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // Digits in either case are accepted, and the stamp keeps its text as written.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A JSON integer that fits a signed 64-bit number; fractions never do.
std::optional<std::int64_t> signed_integer(const json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // Unsigned values above the signed maximum are refused instead of wrapping to a negative
    // number.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<admission::AdmissionHost> packaged_admission_host(const std::filesystem::path& build_info,
                                                                const disclosure::HostDisclosure& host) {
  const auto info = read_json(build_info);
  if (!info) return std::nullopt;
  // A missing host-facts.json is passed on as an absent value; only build-info.json is required
  // here.
  const auto facts = read_json(build_info.parent_path() / "host-facts.json");
  return admission::assemble_admission_host(host.platform, *info, facts, host.native, host.runtime);
}

std::optional<PackagedStamps> read_packaged_stamps(const std::filesystem::path& build_info) {
  const auto info = read_json(build_info);
  if (!info || !info->is_object()) return std::nullopt;
  const json& version = member_or_null(*info, "version");
  const json& build_date = member_or_null(*info, "buildDate");
  const auto protocol = signed_integer(member_or_null(*info, "protocol"));
  const json& migration_identity = member_or_null(*info, "migrationIdentity");
  const json& runtime_lock_hash = member_or_null(*info, "runtimeLockHash");
  if (!version.is_string() || !build_date.is_string() || !protocol || !is_hex64(migration_identity) ||
      !is_hex64(runtime_lock_hash))
    return std::nullopt;
  return PackagedStamps{version.get<std::string>(), build_date.get<std::string>(), *protocol,
                        migration_identity.get<std::string>(), runtime_lock_hash.get<std::string>()};
}

bool is_below_package(std::string_view version, std::string_view created_at, std::string_view package_version,
                      const std::optional<std::string>& build_date) {
  const auto order = admission::compare_strict_versions(version, package_version);
  // An unparsable comparison counts as older, so a publish with an unreadable version is never
  // preferred to the package.
  if (!order || *order < 0) return true;
  if (*order > 0) return false;
  // With equal versions, a missing creation time or build date counts as older; otherwise equal
  // texts do not, so a publish created exactly at the build date is kept.
  if (created_at.empty() || !build_date) return true;
  // string_view compares bytewise, a proper prefix first.
  return created_at < std::string_view(*build_date);
}

}  // namespace velmor::sidecar_overlay
