/*
 * Finds the exact --use-installed-version flag among the arguments, skipping the program path.
 */
#include "app/arguments.hpp"

#include <algorithm>

namespace velmor {

bool wants_installed_version(const std::vector<std::string>& args) {
  return args.size() > 1 && std::find(args.begin() + 1, args.end(), "--use-installed-version") != args.end();
}

}  // namespace velmor
