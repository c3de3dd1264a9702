/*
 * Opens the program's own size-rotating log file.
 */
#include "log/desktop_log.hpp"

namespace velmor::desktop_log {

Result<std::unique_ptr<SizeRotatingWriter>> open(const std::filesystem::path& dir) {
  // Uses the fixed name, cap and archive count declared above.
  return SizeRotatingWriter::open(dir, kFileName, kCapBytes, kArchives);
}

}  // namespace velmor::desktop_log
