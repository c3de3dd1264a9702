// The bodies of the five commands the side-panel page may call natively. The
// shell owns the bridge, the access check and the choosers; what is here is
// the pure part of each reply, so that it can be tested without a display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "context/app_context.hpp"

namespace velmor::commands {

namespace fs = std::filesystem;

// get_app_version: the package version as semantic-version text.
std::string get_app_version_reply(const context::SemanticVersion& version);

// voice_hotkey_status: the dictation hotkey's state; there is no hotkey
// source on Linux, so always {"active": false, "supported": false, "keyLabel": ""}.
nlohmann::ordered_json voice_hotkey_status_reply();

// get_app_build, step one: <resource_dir>/ui-dist/build-info.json when it
// exists, else the nearest <dir>/dist/build-info.json walking up from
// `working_dir` (from the empty relative path when it is unknown).
std::optional<fs::path> find_build_info(const std::optional<fs::path>& resource_dir,
                                        const std::optional<fs::path>& working_dir);

// get_app_build: the non-empty buildName of the file find_build_info chooses.
Result<std::string> get_app_build(const std::optional<fs::path>& resource_dir,
                                  const std::optional<fs::path>& working_dir);

// The buildName of a build-info.json text, or the invalid-JSON or
// missing-buildName error.
Result<std::string> build_name_from_json(std::string_view bytes);

// A file larger than this fails pick_files rather than exhausting memory: the
// reply holds every file in Base64, about four thirds of the file's size.
inline constexpr std::uint64_t kMaxPickedFileBytes = 256ull * 1024 * 1024;

// {name, mimeType, data, path} for one chosen file and its whole contents.
nlohmann::ordered_json picked_file(const fs::path& path, const std::string& contents);

// The PickedFile of each path in order, read one at a time. The first file
// that cannot be read, or is larger than `max_bytes`, fails the whole call with
// "Failed to read {path}: {reason}".
Result<nlohmann::ordered_json> read_picked_files(const std::vector<fs::path>& paths,
                                                 std::uint64_t max_bytes = kMaxPickedFileBytes);

// The error of read_picked_files when its background task could not run or
// did not finish: "Failed to read {first path}: background task failed".
std::string read_task_failed(const std::vector<fs::path>& paths);

// {path, name} for one chosen folder; name is the whole path when the path
// has no last component ("/").
nlohmann::ordered_json picked_folder(const fs::path& path);

// The MIME type for a file name by its last extension only, ASCII case
// ignored; "application/octet-stream" when there is no extension, it is not
// UTF-8, or the table does not know it.
std::string_view mime_type_for_name(std::string_view file_name);

}  // namespace velmor::commands
