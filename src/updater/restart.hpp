// Starting the newly installed version in place of this process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sidecar/relay_runtime.hpp"

namespace velmor::updater {

// This process's command-line arguments after the program name.
std::vector<std::string> own_arguments();

// Stops the relay (STOP, then a kill after the time-out) so that the new
// process finds its port free, and replaces this process with `program` run
// with `arguments`. The process keeps its id, so nothing it registered by id
// (a single-instance name) can be found by the new program still held by the
// old one. Returns only on failure; nothing is stopped when `program` cannot
// be run at all. When the relay was stopped and the start failed after all (a
// file that is no program, an exec refused), `resume_relay` runs, so that the
// relay runs again as after any other failed update.
Status restart_into(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::shared_ptr<sidecar::RelayShared>& relay, const std::function<void()>& resume_relay,
                    std::chrono::milliseconds stop_timeout = std::chrono::seconds(8));

}  // namespace velmor::updater
