#include "base/process_arguments.hpp"

#include <fstream>
#include <iterator>

namespace velmor {

std::vector<std::string> process_arguments() {
  // /proc keeps the arguments as the kernel received them, NUL-separated,
  // without any toolkit having rewritten them.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

}  // namespace velmor
