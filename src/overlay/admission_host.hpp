// The host's admission facts, assembled from the package's build-info.json,
// its host-facts.json and what this running host discloses about itself.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "overlay/admission.hpp"

namespace velmor::admission {

// Nothing unless the package was built with complete admission facts: then an
// over-the-air bundle cannot be judged by admission and the caller falls back
// to the package's compatibility stamps. `runtime` holds the disclosed runtime
// facts (e.g. "webview" -> WebKitGTK's version); ill-formed ones are dropped.
std::optional<AdmissionHost> assemble_admission_host(std::string_view platform, const nlohmann::json& build_info,
                                                     const std::optional<nlohmann::json>& host_facts,
                                                     const std::vector<std::string>& native,
                                                     const std::map<std::string, std::string>& runtime);

}  // namespace velmor::admission
