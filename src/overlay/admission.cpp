/*
 * Decides whether a bundle's manifest may run on a host by walking its compat section in a fixed
 * order and returning the first refusal as a Verdict. Small helpers read members tolerantly,
 * turning a non-object or a missing key into null, so each check tests presence once.
 * explain_admission validates every shape first through the check_*_shape helpers, then compares
 * the now well-formed data with the AdmissionHost through check_membership, check_minimums and the
 * contract migration loop. Those later checks read members with get_ref and depend on the shape
 * checks having run before them.
 */
#include "overlay/admission.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmor::admission {
namespace {

using nlohmann::json;

// Yields null both for a non-object and for a missing key, so callers can probe any json value
// without checking its type first.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A member of `compat` that is missing or null counts as absent.
const json* present(const json* compat, std::string_view key) {
  if (compat == nullptr) return nullptr;
  const json* value = member(*compat, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// An empty array counts as a string array, since all_of over nothing is true.
bool is_string_array(const json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); });
}

Verdict malformed(std::string subject) { return refuse(VerdictKind::Malformed, std::move(subject)); }

// Each set name must follow the set grammar and list only strings; members of "native" must also
// have the os:rest form, e.g. "linux:command.SYSTEM_WAKE". The refusal names the offending set,
// not the member.
std::optional<Verdict> check_requires_shape(const json& needs) {
  if (!needs.is_object()) return malformed("requires");
  for (const auto& [name, members] : needs.items()) {
    bool ok = is_set_name(name) && is_string_array(members);
    if (ok && name == "native")
      ok = std::all_of(members.begin(), members.end(),
                       [](const json& m) { return is_native_member(m.get_ref<const std::string&>()); });
    if (!ok) return malformed(name);
  }
  return std::nullopt;
}

// Key and value are both checked: a key such as "linux:node" must pass is_minimum_key and its
// value must be a strict version string; the refusal names the key.
std::optional<Verdict> check_minimums_shape(const json& minimums) {
  if (!minimums.is_object()) return malformed("minimums");
  for (const auto& [key, value] : minimums.items()) {
    if (!value.is_string() || !is_minimum_key(key) || !is_strict_version(value.get_ref<const std::string&>()))
      return malformed(key);
  }
  return std::nullopt;
}

// Only "native" members are filtered by platform: with prefix "linux:", a native need "windows:x"
// is skipped, while every member of any other set is considered.
std::optional<Verdict> check_membership(const json& needs, const AdmissionHost& host, const std::string& prefix) {
  for (const auto& [name, members] : needs.items()) {
    std::vector<std::string> considered;
    for (const json& m : members) {
      const auto& text = m.get_ref<const std::string&>();
      // Native needs of other operating systems do not concern this host.
      if (name != "native" || text.starts_with(prefix)) considered.push_back(text);
    }
    // A set whose members were all skipped need not exist on the host, so an unknown set holding
    // only foreign native needs still passes.
    if (considered.empty()) continue;
    const auto set = host.sets.find(name);
    if (set == host.sets.end()) return refuse(VerdictKind::UnknownSet, name);
    for (const std::string& text : considered) {
      if (std::find(set->second.begin(), set->second.end(), text) == set->second.end())
        return refuse(VerdictKind::Missing, name, text);
    }
  }
  return std::nullopt;
}

// Minimums for other platforms are ignored. A fact the host lacks and a fact that cannot be
// compared both give UnknownFact; a lower host version gives BelowMinimum, and an equal one
// passes.
std::optional<Verdict> check_minimums(const json& minimums, const AdmissionHost& host, const std::string& prefix) {
  for (const auto& [key, value] : minimums.items()) {
    if (!key.starts_with(prefix)) continue;
    const auto& minimum = value.get_ref<const std::string&>();
    const auto fact = host.facts.find(key);
    const auto order = fact == host.facts.end() ? std::nullopt : compare_strict_versions(fact->second, minimum);
    if (!order) return refuse(VerdictKind::UnknownFact, key, minimum);
    if (*order < 0) return refuse(VerdictKind::BelowMinimum, key, minimum);
  }
  return std::nullopt;
}

}  // namespace

std::string_view kind_text(VerdictKind kind) {
  switch (kind) {
    case VerdictKind::RequiresAbsent:
      return "requires-absent";
    case VerdictKind::ProvidesAbsent:
      return "provides-absent";
    case VerdictKind::Malformed:
      return "malformed";
    case VerdictKind::UnknownSet:
      return "unknown-set";
    case VerdictKind::Missing:
      return "missing";
    case VerdictKind::UnknownFact:
      return "unknown-fact";
    case VerdictKind::BelowMinimum:
      return "below-minimum";
    case VerdictKind::NotProvided:
      return "not-provided";
  }
  // Reached only for a value outside the named enumerators, such as one cast from a stray byte.
  return "unknown";
}

std::string Verdict::describe() const {
  if (!refusal) return "admitted";
  if (!refusal->detail) return fmt::format("{} ({})", kind_text(refusal->kind), refusal->subject);
  return fmt::format("{} ({}: {})", kind_text(refusal->kind), refusal->subject, *refusal->detail);
}

Verdict refuse(VerdictKind kind, std::string subject, std::optional<std::string> detail) {
  return Verdict{Refusal{kind, std::move(subject), std::move(detail)}};
}

std::vector<std::string> sorted_keys(const nlohmann::json& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  std::sort(keys.begin(), keys.end());  // already in this order; sorting states the contract
  return keys;
}

// The declaration may hold only "entry" and an optional "args"; any other key rejects it.
bool is_spawn(const nlohmann::json& declaration, const nlohmann::json* files) {
  if (!declaration.is_object()) return false;
  for (const auto& item : declaration.items())
    if (item.key() != "entry" && item.key() != "args") return false;

  const json* entry = member(declaration, "entry");
  if (entry == nullptr || !entry->is_string() || !is_spawn_entry_path(entry->get_ref<const std::string&>()))
    return false;

  if (files == nullptr || !files->is_array() || files->empty()) return false;
  // Listed file paths carry a leading slash: entry "bin/run" matches a file whose path is
  // "/bin/run".
  const std::string key = "/" + entry->get_ref<const std::string&>();
  const bool listed = std::any_of(files->begin(), files->end(), [&](const json& file) {
    const json* path = member(file, "path");
    return path != nullptr && path->is_string() && path->get_ref<const std::string&>() == key;
  });
  if (!listed) return false;

  const json* args = member(declaration, "args");
  // Absent args are accepted; present args must be an array whose every string passes
  // is_spawn_arg, and an empty array passes.
  if (args == nullptr) return true;
  return args->is_array() && std::all_of(args->begin(), args->end(), [](const json& arg) {
           return arg.is_string() && is_spawn_arg(arg.get_ref<const std::string&>());
         });
}

Verdict explain_admission(const nlohmann::json& manifest, const AdmissionHost& host) {
  const json* kind = member(manifest, "kind");
  if (kind == nullptr || !kind->is_string()) return malformed("kind");
  const auto& kind_name = kind->get_ref<const std::string&>();
  // For other kinds a missing compat leaves every pointer below null, so each later check is
  // skipped and the verdict is admitted.
  const bool typed = kind_name == "sidecar-bundle" || kind_name == "ui-bundle";

  const json* compat = member(manifest, "compat");
  // An absent compat is accepted, but one that exists and is not an object is malformed; present()
  // then treats null members as absent.
  if (compat != nullptr && !compat->is_object()) return malformed("compat");
  const json* needs = present(compat, "requires");
  const json* minimums = present(compat, "minimums");
  const json* provides = present(compat, "provides");
  const json* spawn = present(compat, "spawn");

  if (typed && needs == nullptr) return refuse(VerdictKind::RequiresAbsent, "requires");
  if (typed && provides == nullptr) return refuse(VerdictKind::ProvidesAbsent, "provides");

  // Every shape is checked before any membership, so a malformed part is
  // reported even when a requirement elsewhere would also fail.
  if (needs != nullptr)
    if (auto verdict = check_requires_shape(*needs)) return *verdict;
  if (minimums != nullptr)
    if (auto verdict = check_minimums_shape(*minimums)) return *verdict;
  // provides must be an object holding a migrations array of strings; a non-object provides makes
  // member() yield null, so it too is reported as malformed provides.
  const json* migrations = provides == nullptr ? nullptr : member(*provides, "migrations");
  if (provides != nullptr && (migrations == nullptr || !is_string_array(*migrations))) return malformed("provides");
  // spawn is allowed only in sidecar bundles; in any other kind its presence alone is malformed.
  if (spawn != nullptr && (kind_name != "sidecar-bundle" || !is_spawn(*spawn, member(manifest, "files"))))
    return malformed("spawn");

  // The trailing colon keeps "linux" from matching keys of a platform whose name merely starts
  // with it, such as "linuxarm:x".
  const std::string prefix = host.platform + ":";
  if (needs != nullptr)
    if (auto verdict = check_membership(*needs, host, prefix)) return *verdict;
  if (minimums != nullptr)
    if (auto verdict = check_minimums(*minimums, host, prefix)) return *verdict;

  // Every contract migration id of the host must be listed by the bundle, and the first missing id
  // becomes the detail; with an empty contract list any well-formed provides passes.
  if (migrations != nullptr) {
    for (const std::string& id : host.contract_migration_ids) {
      const bool provided = std::any_of(migrations->begin(), migrations->end(),
                                        [&](const json& m) { return m.get_ref<const std::string&>() == id; });
      if (!provided) return refuse(VerdictKind::NotProvided, "migrations", id);
    }
  }
  return Verdict{};
}

}  // namespace velmor::admission
