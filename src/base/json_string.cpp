#include "base/json_string.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"

namespace velmor::json_string {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr char kHex[] = "0123456789abcdef";

// Bytes copied as they are: printable ASCII and DEL, except `"` and `\`.
constexpr bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each byte of `w` that is not plain, and maybe of some
// above the lowest such byte. It comes from the usual "has a byte below n"
// tricks: a false mark needs a borrow, and a borrow starts only at a byte
// that is truly marked and lower, so the lowest mark is always exact.
constexpr std::uint64_t care_marks(std::uint64_t w) {
  const auto below = [](std::uint64_t v, std::uint64_t n) { return (v - kOnes * n) & ~v & kHighs; };
  return (w & kHighs) | below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1);
}

constexpr auto kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = plain(static_cast<unsigned char>(c));
  return table;
}();

// The end of the run of plain bytes starting at `i`. The first bytes are
// looked at one by one, which is quicker where runs are short (the JSON text
// of objects, a quote every few bytes); a longer run is then read eight bytes
// at a time (as a little-endian word, so the lowest mark is the first byte).
std::size_t plain_run_end(std::string_view text, std::size_t i) {
  const char* data = text.data();
  const std::size_t n = text.size();
  for (const std::size_t probe_end = std::min(n, i + 8); i < probe_end; ++i) {
    if (!kPlain[static_cast<unsigned char>(data[i])]) return i;
  }
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      if (const std::uint64_t marks = care_marks(w); marks != 0) {
        return i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
      }
      i += 8;
    }
  }
  while (i < n && kPlain[static_cast<unsigned char>(data[i])]) ++i;
  return i;
}

// One walk over the text for both the size and the bytes, so the two can
// never disagree.
template <class Sink>
void walk(std::string_view text, Sink& sink) {
  sink.put('"');
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const std::size_t run_end = plain_run_end(text, i);
    if (run_end > i) {
      sink.put(text.data() + i, run_end - i);
      i = run_end;
      if (i == n) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      char named = 0;
      switch (c) {
        case '"': named = '"'; break;
        case '\\': named = '\\'; break;
        case '\b': named = 'b'; break;
        case '\t': named = 't'; break;
        case '\n': named = 'n'; break;
        case '\f': named = 'f'; break;
        case '\r': named = 'r'; break;
        default: break;
      }
      if (named != 0) {
        const char escape[2] = {'\\', named};
        sink.put(escape, 2);
      } else {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        sink.put(escape, 6);
      }
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_at(text, i, bad);
    if (length == 0) {
      sink.put(kReplacement.data(), kReplacement.size());
      i += bad;
    } else {
      sink.put(text.data() + i, length);
      i += length;
    }
  }
  sink.put('"');
}

struct Counter {
  std::size_t size = 0;
  void put(char) { ++size; }
  void put(const char*, std::size_t n) { size += n; }
};

struct Writer {
  char* at;
  void put(char c) { *at++ = c; }
  void put(const char* bytes, std::size_t n) {
    std::memcpy(at, bytes, n);
    at += n;
  }
};

}  // namespace

std::size_t quoted_size(std::string_view text) {
  Counter counter;
  walk(text, counter);
  return counter.size;
}

char* write_quoted(std::string_view text, char* out) {
  Writer writer{out};
  walk(text, writer);
  return writer.at;
}

void put_quoted(std::string_view text, ChunkedWriter& out) { walk(text, out); }

void append_quoted(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + quoted_size(text));
  write_quoted(text, out.data() + at);
}

}  // namespace velmor::json_string
