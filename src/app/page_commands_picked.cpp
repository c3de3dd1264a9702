#include <sodium.h>

#include <fmt/format.h>

#include "app/page_commands.hpp"
#include "app/page_commands_file_read.hpp"
#include "base/utf8.hpp"

namespace velmor::commands {
namespace {

// The path's last named component as raw bytes: trailing separators and "."
// do not count, and a path ending in ".." or made of a root alone has none.
std::optional<std::string> last_component(const fs::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path.relative_path()) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    last = text;
  }
  if (last == "..") return std::nullopt;
  return last;
}

std::string base64(const std::string& bytes) {
  if (bytes.empty()) return {};
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(size, '\0');
  sodium_bin2base64(text.data(), size, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(size - 1);  // the encoder's terminating NUL
  return text;
}

}  // namespace

nlohmann::ordered_json picked_file(const fs::path& path, const std::string& contents) {
  const auto name = last_component(path);
  nlohmann::ordered_json file;
  // Unlike the path, a name that is not UTF-8 is left empty rather than
  // mended: the page may use it as a file name, and a mended one is not the file's.
  file["name"] = name && is_valid_utf8(*name) ? *name : std::string();
  file["mimeType"] = name ? mime_type_for_name(*name) : std::string_view("application/octet-stream");
  file["data"] = base64(contents);
  file["path"] = utf8_lossy(path.native());
  return file;
}

Result<nlohmann::ordered_json> read_picked_files(const std::vector<fs::path>& paths, std::uint64_t max_bytes) {
  auto files = nlohmann::ordered_json::array();
  for (const auto& path : paths) {
    // One file's bytes at a time: only its Base64 text stays for the reply.
    auto contents = read_whole_file(path, max_bytes);
    if (!contents) return fail(fmt::format("Failed to read {}: {}", utf8_lossy(path.native()), contents.error().text()));
    files.push_back(picked_file(path, *contents));
  }
  return files;
}

std::string read_task_failed(const std::vector<fs::path>& paths) {
  const std::string shown = paths.empty() ? std::string() : utf8_lossy(paths.front().native());
  return fmt::format("Failed to read {}: background task failed", shown);
}

nlohmann::ordered_json picked_folder(const fs::path& path) {
  const std::string shown = utf8_lossy(path.native());
  const auto name = last_component(path);
  nlohmann::ordered_json folder;
  folder["path"] = shown;
  folder["name"] = name ? utf8_lossy(*name) : shown;
  return folder;
}

}  // namespace velmor::commands
