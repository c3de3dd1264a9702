// Starting the newly installed version in place of this process.
#pragma once

#include <chrono>
#include <filesystem>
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
// be run at all.
Status restart_into(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::shared_ptr<sidecar::RelayShared>& relay,
                    std::chrono::milliseconds stop_timeout = std::chrono::seconds(8));

}  // namespace velmor::updater
