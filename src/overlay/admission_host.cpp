/*
 * Builds an AdmissionHost from the package's build info, its optional host facts and the running
 * host's disclosures, or nothing when a required piece is missing or ill formed. build_info
 * supplies the app version, the migrations set and the contract ids; desktop platforms also need
 * host facts with externals and a node version. Runtime facts are filtered and stored under
 * platform-prefixed keys, and the app version is written last.
 */
#include "overlay/admission_host.hpp"

#include <algorithm>

namespace velmor::admission {
namespace {

using nlohmann::json;

// Refuses the whole list when the key is missing, not an array, or any element is not a string; an
// empty array yields an empty list.
std::optional<std::vector<std::string>> string_list(const json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& value : *found) {
    if (!value.is_string()) return std::nullopt;
    out.push_back(value.get<std::string>());
  }
  return out;
}

// Only a string that passes is_strict_version is returned; a number such as 20 or an ill-formed
// string gives nothing.
std::optional<std::string> strict_version_member(const json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string() || !is_strict_version(found->get_ref<const std::string&>()))
    return std::nullopt;
  return found->get<std::string>();
}

bool is_desktop(std::string_view platform) {
  return platform == "macos" || platform == "linux" || platform == "windows";
}

}  // namespace

std::optional<AdmissionHost> assemble_admission_host(std::string_view platform, const nlohmann::json& build_info,
                                                     const std::optional<nlohmann::json>& host_facts,
                                                     const std::vector<std::string>& native,
                                                     const std::map<std::string, std::string>& runtime) {
  if (!build_info.is_object()) return std::nullopt;
  const auto admission = build_info.find("admission");
  // admission must read as the integer 1 through parse_strict_integer; any other value or a
  // missing member means the build carries no usable admission facts.
  if (admission == build_info.end() || parse_strict_integer(*admission) != 1u) return std::nullopt;
  const auto version = strict_version_member(build_info, "version");
  auto migrations = string_list(build_info, "migrationIds");
  auto contract = string_list(build_info, "contractMigrationIds");
  if (!version || !migrations || !contract) return std::nullopt;

  AdmissionHost host;
  host.platform = std::string(platform);
  host.contract_migration_ids = std::move(*contract);
  host.sets["native"] = native;
  host.sets["migrations"] = std::move(*migrations);

  // e.g. platform "linux" and name "node" give "linux:node", the form explain_admission filters
  // minimums by.
  const auto fact_key = [&](std::string_view name) { return host.platform + ":" + std::string(name); };
  for (const auto& [name, value] : runtime) {
    // Runtime entries with a name outside the set grammar or a value that is not a strict version
    // are skipped rather than refused.
    if (is_set_name(name) && is_strict_version(value)) host.facts[fact_key(name)] = value;
  }

  if (is_desktop(platform)) {
    // On desktop the host facts are mandatory: a missing or non-object document, an empty
    // externals list or a missing node version makes the whole host unavailable.
    if (!host_facts || !host_facts->is_object()) return std::nullopt;
    auto externals = string_list(*host_facts, "externals");
    const auto node = strict_version_member(*host_facts, "node");
    if (!externals || externals->empty() || !node) return std::nullopt;
    host.sets["externals"] = std::move(*externals);
    // Written after the runtime loop, so this node version replaces a runtime fact named "node".
    host.facts[fact_key("node")] = *node;
  }
  // The package's own version always wins over a runtime fact of that name.
  host.facts[fact_key("app")] = *version;
  return host;
}

}  // namespace velmor::admission
