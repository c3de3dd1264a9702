/*
 * Maps a file name to a MIME type through a fixed table of extensions. mime_type_for_name takes
 * the text after the last dot, lower-cases its ASCII letters and binary-searches the table. A name
 * with no extension, a hidden name or an extension that is not UTF-8 gets the octet-stream
 * fallback, and so does any extension the table lacks. The table must stay sorted by key, because
 * the search depends on that order and a compile-time check enforces it.
 */
#include <algorithm>
#include <array>
#include <utility>

#include "app/page_commands.hpp"
#include "base/utf8.hpp"

namespace velmor::commands {
namespace {

// The answer for every case the lookup cannot resolve; picked_file writes the same text when a
// path has no name.
constexpr std::string_view kUnknown = "application/octet-stream";

// Common types a page is likely to be handed, keyed by lower-case extension.
// A table of our own rather than the desktop's MIME database: the answer must
// not depend on what the machine has installed, nor on file contents or on
// compound extensions such as .tar.gz.
using Entry = std::pair<std::string_view, std::string_view>;

// Keys are lower-case and in ascending byte order. A duplicate key would never be reached past its
// first entry, since the search stops at the first match.
constexpr auto kTypes = std::to_array<Entry>({
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cc", "text/x-c"},
    {"cpp", "text/x-c"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"hpp", "text/x-c"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"java", "text/x-java-source"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonl", "application/jsonl"},
    {"log", "text/plain"},
    {"m4a", "audio/mp4"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rs", "text/x-rust"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"xz", "application/x-xz"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
});

// Keys compare as string_view, byte by byte, and a prefix sorts first: "c" before "cc" before
// "cpp", and "woff" before "woff2".
static_assert(std::ranges::is_sorted(kTypes, {}, &Entry::first),
              "kTypes is searched by binary search");

// Only A to Z change; bytes above 0x7F pass through untouched, so an extension holding multi-byte
// UTF-8 finds no entry and falls back.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view mime_type_for_name(std::string_view file_name) {
  // Only the last extension counts, and a leading dot starts a hidden name
  // (".bashrc"), not an extension.
  const auto dot = file_name.rfind('.');
  // Examples: "notes" has no dot, and ".profile" has its only dot at 0, so both are unknown;
  // "archive.tar.GZ" goes on with "GZ".
  if (dot == std::string_view::npos || dot == 0) return kUnknown;
  // A trailing dot ("file.") leaves an empty extension. The search lands on "7z" and does not
  // match it, so the name is unknown.
  const std::string_view extension = file_name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return kUnknown;

  // A copy is needed because the view points into the caller's name, which must not be changed.
  std::string key(extension);
  std::ranges::transform(key, key.begin(), ascii_lower);
  // lower_bound returns the first entry not less than the key, which is the match when one exists.
  // For example, "jpg" lands on its own entry, while "jpx" lands on "js".
  const auto found = std::ranges::lower_bound(kTypes, std::string_view(key), {},
                                              &Entry::first);
  // The equality test rejects the entry the search stopped at when the key is absent. The end()
  // test covers keys past "yml", such as "zip".
  if (found == kTypes.end() || found->first != key) return kUnknown;
  // The view points into static storage, so it stays valid after the local key is gone.
  return found->second;
}

}  // namespace velmor::commands
