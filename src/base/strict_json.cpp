// A small JSON reader of our own. nlohmann's parser copies every character
// twice (its token buffer and its error-message buffer), which made relay
// lines read at about 25 MB/s; a 1 MB script line must not stall the relay's
// event stream. This reader scans plain string runs in one pass and builds
// the same nlohmann values, so everything downstream stays generic.
#include "base/strict_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace velmor::strict_json {
namespace {

using json = nlohmann::json;

// Bytes that stand for themselves inside a string: printable ASCII other than
// the quotation mark and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char* encode_utf8(char* out, char32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Length of the well-formed UTF-8 sequence (no overlong forms, no
// surrogates, nothing above U+10FFFF) at `p`, or 0.
std::size_t utf8_sequence(const char* p, const char* end) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
  const auto available = static_cast<std::size_t>(end - p);
  unsigned char lead = at(0);
  if (in(lead, 0xC2, 0xDF)) return available >= 2 && in(at(1), 0x80, 0xBF) ? 2 : 0;
  if (in(lead, 0xE0, 0xEF)) {
    unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
    return available >= 3 && in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(lead, 0xF0, 0xF4)) {
    unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
    return available >= 4 && in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Result<Document> document(bool keep_outer_members, MemberLimit limit = nullptr) {
    Document document;
    skip_space();
    bool ok;
    if (keep_outer_members && p_ < end_ && *p_ == '{') {
      document.is_object = true;
      ok = members(
          1,
          [&](std::string&& key, json&& value, bool over_limit) {
            document.members.push_back(Member{std::move(key), std::move(value), over_limit});
          },
          limit);
    } else {
      ok = value(document.value, 0);
    }
    if (ok) {
      skip_space();
      if (p_ != end_) ok = fail("trailing characters after the JSON value");
    }
    if (!ok) return velmor::fail(std::move(error_));
    return document;
  }

 private:
  bool fail(std::string_view what) {
    error_ = fmt::format("syntax error at byte {}: {}", p_ - begin_, what);
    return false;
  }

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool value(json& out, std::size_t depth) {
    if (p_ == end_) return fail("expected a JSON value, found the end");
    switch (*p_) {
      case '{': {
        json object = json::object();
        auto& map = object.get_ref<json::object_t&>();
        // A repeated key inside a nested object keeps its last value.
        if (!members(depth + 1, [&](std::string&& key, json&& v, bool) { map[std::move(key)] = std::move(v); })) {
          return false;
        }
        out = std::move(object);
        return true;
      }
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return literal("true", json(true), out);
      case 'f': return literal("false", json(false), out);
      case 'n': return literal("null", json(nullptr), out);
      default: return number(out);
    }
  }

  bool literal(std::string_view word, json&& result, json& out) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return fail("invalid literal");
    }
    p_ += word.size();
    out = std::move(result);
    return true;
  }

  template <class OnMember>
  bool members(std::size_t depth, OnMember&& on_member, MemberLimit limit = nullptr) {
    if (depth > kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
    ++p_;  // '{'
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return fail("expected a string as object key");
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return fail("expected ':' after an object key");
      ++p_;
      skip_space();
      json member;
      bool over_limit = false;
      if (limit && p_ < end_ && *p_ == '"' && !skip_string_longer_than(limit(key), over_limit)) return false;
      if (!over_limit && !value(member, depth)) return false;
      on_member(std::move(key), std::move(member), over_limit);
      skip_space();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return true;
      }
      return fail("expected ',' or '}' in an object");
    }
  }

  bool array(json& out, std::size_t depth) {
    if (depth > kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
    ++p_;  // '['
    json result = json::array();
    auto& elements = result.get_ref<json::array_t&>();
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out = std::move(result);
      return true;
    }
    while (true) {
      skip_space();
      elements.emplace_back();
      if (!value(elements.back(), depth)) return false;
      skip_space();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        out = std::move(result);
        return true;
      }
      return fail("expected ',' or ']' in an array");
    }
  }

  bool hex4(char32_t& out) {
    if (end_ - p_ < 4) return fail("incomplete \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_value(p_[i]);
      if (digit < 0) return fail("invalid \\u escape");
      out = out * 16 + static_cast<char32_t>(digit);
    }
    p_ += 4;
    return true;
  }

  // Decodes the escape at p_ into `out`, which advances. No escape decodes
  // to more bytes than it takes in the text.
  bool escape(char*& out) {
    ++p_;  // '\'
    if (p_ == end_) return fail("unterminated string");
    char c = *p_++;
    switch (c) {
      case '"': *out++ = '"'; return true;
      case '\\': *out++ = '\\'; return true;
      case '/': *out++ = '/'; return true;
      case 'b': *out++ = '\b'; return true;
      case 'f': *out++ = '\f'; return true;
      case 'n': *out++ = '\n'; return true;
      case 'r': *out++ = '\r'; return true;
      case 't': *out++ = '\t'; return true;
      case 'u': break;
      default: --p_; return fail("invalid escape in string");
    }
    char32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate in \\u escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("high surrogate without its low surrogate");
      p_ += 2;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("high surrogate without its low surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    out = encode_utf8(out, cp);
    return true;
  }

  // The closing quote of the string whose text starts at p_: the first quote
  // not escaped by an odd run of backslashes.
  const char* closing_quote() const {
    for (const char* at = p_;; ++at) {
      at = static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(end_ - at)));
      if (!at) return nullptr;
      std::size_t backslashes = 0;
      for (const char* b = at; b > p_ && b[-1] == '\\'; --b) ++backslashes;
      if (backslashes % 2 == 0) return at;
    }
  }

  // Decodes the string text from p_ up to `close` (its closing quote), with
  // end_ set to `close`. Writing: into `w`, which has room for the raw
  // length. Counting: nothing is written, `decoded` counts the bytes.
  template <bool kWrite>
  bool decode(const char* close, char* w, std::size_t& decoded) {
    char scratch[4];
    while (p_ < close) {
      const char* run = p_;
      while (p_ < close && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      const auto plain = static_cast<std::size_t>(p_ - run);
      if constexpr (kWrite) w = std::copy_n(run, plain, w);
      decoded += plain;
      if (p_ == close) break;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '\\') {
        char* out = kWrite ? w : scratch;
        char* start = out;
        if (!escape(out)) return false;
        decoded += static_cast<std::size_t>(out - start);
        if constexpr (kWrite) w = out;
        continue;
      }
      if (c < 0x20) return fail("control character in a string must be escaped");
      std::size_t length = utf8_sequence(p_, close);
      if (length == 0) return fail("invalid UTF-8 in a string");
      if constexpr (kWrite) w = std::copy_n(p_, length, w);
      decoded += length;
      p_ += length;
    }
    return true;
  }

  bool string(std::string& out) {
    ++p_;  // '"'
    // Finding the end first lets the text be decoded into one allocation of
    // the raw length, which no decoding exceeds.
    const char* close = closing_quote();
    if (!close) return fail("unterminated string");
    const char* line_end = std::exchange(end_, close);
    bool ok = true;
    out.resize_and_overwrite(static_cast<std::size_t>(close - p_), [&](char* buffer, std::size_t) {
      std::size_t decoded = 0;
      ok = decode<true>(close, buffer, decoded);
      return decoded;
    });
    end_ = line_end;
    if (!ok) return false;
    ++p_;  // '"'
    return true;
  }

  // The string at p_ when it decodes to more than `max` bytes: checked as a
  // whole, counted but not kept, and passed (`skipped`). Otherwise p_ stays
  // at its opening quote for the usual read.
  bool skip_string_longer_than(std::size_t max, bool& skipped) {
    skipped = false;
    const char* open = p_;
    ++p_;  // '"'
    const char* close = closing_quote();
    if (!close) return fail("unterminated string");
    // No escape decodes to more bytes than it takes, so a text no longer
    // than the limit as written is within it.
    if (static_cast<std::size_t>(close - p_) <= max) {
      p_ = open;
      return true;
    }
    const char* line_end = std::exchange(end_, close);
    std::size_t decoded = 0;
    const bool ok = decode<false>(close, nullptr, decoded);
    end_ = line_end;
    if (!ok) return false;
    if (decoded <= max) {
      p_ = open;
      return true;
    }
    p_ = close + 1;
    skipped = true;
    return true;
  }

  bool number(json& out) {
    const char* start = p_;
    bool negative = false;
    bool integral = true;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || !is_digit(*p_)) return fail("expected a JSON value");
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    // The decimal magnitude of the first non-zero digit, to tell an overflow
    // from an underflow when the value does not fit a double.
    long magnitude = *digits == '0' ? 0 : p_ - digits;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail("expected a digit after the decimal point");
      for (long zeros = 0; p_ < end_ && is_digit(*p_); ++p_) {
        if (magnitude == 0 && *p_ == '0') ++zeros;
        if (magnitude == 0 && *p_ != '0') magnitude = -zeros;
      }
    }
    long exponent = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      bool minus = p_ < end_ && *p_ == '-';
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail("expected a digit in the exponent");
      for (; p_ < end_ && is_digit(*p_); ++p_) exponent = std::min(exponent * 10 + (*p_ - '0'), 100000L);
      if (minus) exponent = -exponent;
    }
    if (integral) {
      // Like nlohmann: without sign an unsigned integer, with a sign a signed
      // one; what does not fit 64 bits becomes a floating-point number.
      if (!negative) {
        std::uint64_t number;
        if (auto r = std::from_chars(start, p_, number); r.ec == std::errc() && r.ptr == p_) {
          out = number;
          return true;
        }
      } else {
        std::int64_t number;
        if (auto r = std::from_chars(start, p_, number); r.ec == std::errc() && r.ptr == p_) {
          out = number;
          return true;
        }
      }
    }
    double number = 0;
    auto r = std::from_chars(start, p_, number);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small to represent is zero; too large is refused, as infinity is no JSON number.
      if (magnitude + exponent > 0) return fail("number out of range");
      number = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || !std::isfinite(number)) {
      return fail("number out of range");
    }
    out = number;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;
};

}  // namespace

Result<Document> read_document(std::string_view text, MemberLimit limit) {
  return Reader(text).document(true, limit);
}

Result<nlohmann::json> read_value(std::string_view text) {
  auto document = Reader(text).document(false);
  if (!document) return std::unexpected(document.error());
  return std::move(document->value);
}

std::string_view kind_name(const nlohmann::json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::number_unsigned: return "unsigned integer";
    case json::value_t::number_integer: return "negative integer";
    case json::value_t::number_float: return "floating-point number";
    default: return "binary";
  }
}

std::optional<std::uint64_t> unsigned_at_most(const nlohmann::json& value, std::uint64_t max) {
  // The reader gives number_integer only to numbers written with a minus sign
  // (also "-0"), and number_float to any fraction or exponent.
  if (!value.is_number_unsigned()) return std::nullopt;
  auto number = value.get<std::uint64_t>();
  if (number > max) return std::nullopt;
  return number;
}

}  // namespace velmor::strict_json
