// Time stamps of log lines: UTC, RFC 3339, microseconds, e.g.
// "2026-12-14T09:35:01.123456Z".
#pragma once

#include <chrono>
#include <string>

namespace velmor::log {

std::string rfc3339_micros(std::chrono::system_clock::time_point when);
std::string timestamp_now();

}  // namespace velmor::log
