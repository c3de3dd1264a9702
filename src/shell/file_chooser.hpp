// The desktop's file and folder choosers (the portal's when the desktop
// offers one, else GTK's own dialog).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace velmor::shell {

// Opens a chooser with default settings (no title, filters, folder or
// parent); `done` runs on the main thread with the chosen paths, or nothing
// when the user cancelled. Callable from any thread.
void choose_files(bool multiple, std::function<void(std::optional<std::vector<std::filesystem::path>>)> done);
void choose_folder(std::function<void(std::optional<std::filesystem::path>)> done);

}  // namespace velmor::shell
