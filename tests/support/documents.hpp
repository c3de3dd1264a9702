// The compiled capability and permission-manifest documents, read from the
// source tree so the tests see exactly what the program embeds.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace velmor::testing {

inline std::string read_source(const std::string& relative) {
  std::ifstream in(source_dir() / relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string capability_document() { return read_source("config/capabilities/default.json"); }
inline std::string manifest_document() { return read_source("config/permissions.json"); }

}  // namespace velmor::testing
