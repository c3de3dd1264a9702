// Admission: may a downloaded bundle run on this host? The bundle's manifest
// says what it needs and provides; the host says what it offers. Pure: no
// files, no logging.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "overlay/grammars.hpp"
#include "overlay/strict_values.hpp"

namespace velmor::admission {

// The host's side of admission.
struct AdmissionHost {
  std::string platform;                                  // "linux"
  std::vector<std::string> contract_migration_ids;       // every bundle must provide these
  std::map<std::string, std::vector<std::string>> sets;  // "native", "migrations", "externals"
  std::map<std::string, std::string> facts;              // "linux:node" -> "20.11.1"
  bool operator==(const AdmissionHost&) const = default;
};

enum class VerdictKind : std::uint8_t {
  RequiresAbsent = 0,
  ProvidesAbsent = 1,
  Malformed = 2,
  UnknownSet = 3,
  Missing = 4,
  UnknownFact = 5,
  BelowMinimum = 6,
  NotProvided = 7,
};

// "requires-absent", "provides-absent", "malformed", ...
std::string_view kind_text(VerdictKind kind);

struct Refusal {
  VerdictKind kind;
  std::string subject;
  std::optional<std::string> detail;
  bool operator==(const Refusal&) const = default;
};

// Admitted (no refusal) or the first refusal found.
struct Verdict {
  std::optional<Refusal> refusal;

  bool admitted() const { return !refusal.has_value(); }
  // "admitted", "requires-absent (requires)", "missing (native: linux:command.SYSTEM_WAKE)"
  std::string describe() const;
  bool operator==(const Verdict&) const = default;
};

Verdict refuse(VerdictKind kind, std::string subject, std::optional<std::string> detail = std::nullopt);

// The keys of a JSON object in ascending byte order; empty for a non-object.
std::vector<std::string> sorted_keys(const nlohmann::json& object);

// Whether a spawn declaration is well formed and its entry is one of the
// bundle's files. `files` is the manifest's `files` member, null when absent.
bool is_spawn(const nlohmann::json& declaration, const nlohmann::json* files);

// Checks, in order: kind, compat, presence of requires/provides (typed kinds),
// the shape of requires, minimums, provides and spawn, then membership,
// minimums and the host's contract migrations. The first refusal wins.
Verdict explain_admission(const nlohmann::json& manifest, const AdmissionHost& host);

}  // namespace velmor::admission
