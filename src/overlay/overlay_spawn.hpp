// The two answers the over-the-air overlay gives the relay manager: a plan for
// starting the relay from a downloaded publish, and what "use the installed
// version" abandoned.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmor::sidecar_overlay {

// Start the relay from an over-the-air publish: `node <args...> <entry>` with
// `relay_dir` as the working directory.
struct OverlaySpawn {
  std::string publish_id;
  std::filesystem::path relay_dir;
  std::filesystem::path entry;
  std::vector<std::string> args;

  bool operator==(const OverlaySpawn&) const = default;
};

// What the user's fall-back to the installed version abandoned. `sidecar` is
// the condemned relay publish id, `ui` the label of the quarantined interface
// version ("1.2.3 (abcdef012345)" or "1.2.3").
//
// `failures` lists what could not be done (a condemnation or a quarantine that
// could not be written), so that a dialog never claims the installed version
// was chosen when it was not. Empty means everything that was found was
// abandoned.
struct InstalledVersionChoice {
  std::optional<std::string> sidecar;
  std::optional<std::string> ui;
  std::vector<std::string> failures;

  bool ok() const { return failures.empty(); }
  bool operator==(const InstalledVersionChoice&) const = default;
};

// OverlaySpawn { publish_id: "p1", relay_dir: "/d/relay", entry: "/d/relay/server-bundle.cjs", args: [] }
std::string debug(const OverlaySpawn& spawn);
// InstalledVersionChoice { sidecar: Some("x"), ui: None }
// A choice with failures adds them: ..., failures: ["..."] }
std::string debug(const InstalledVersionChoice& choice);

}  // namespace velmor::sidecar_overlay
