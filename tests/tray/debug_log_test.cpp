/*
 * Tests the tray's debug-log report: the relay auth token and its HMAC, the UTC time texts, the
 * report built from the relay's JSON reply, the raw-file fallback report and the reading of its
 * files, and build_debug_report choosing between them. Sources come in through DebugReportSources,
 * whose fetch and file-reading callbacks let a test count requests, make the relay fail on demand
 * and supply file tails. LogCapture counts the warnings each path logs, and the last test checks
 * that the secret and the token's MAC are redacted from both kinds of report.
 */
#include "tray/debug_log.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace velmor::tray {
namespace {

using json = nlohmann::json;

// HMAC-SHA-256 as RFC 2104 writes it, over plain SHA-256: an independent check
// of the library's HMAC.
std::string reference_hmac(std::string key, const std::string& message) {
  // Keys longer than the 64-byte SHA-256 block are hashed down to 32 bytes first; every key is
  // then zero-padded to 64.
  if (key.size() > 64) {
    unsigned char digest[32];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    key.assign(reinterpret_cast<const char*>(digest), 32);
  }
  key.resize(64, '\0');
  std::string inner(64, '\0'), outer(64, '\0');
  // The padded key is XORed with 0x36 for the inner pad and 0x5c for the outer.
  for (int i = 0; i < 64; ++i) {
    inner[i] = static_cast<char>(key[i] ^ 0x36);
    outer[i] = static_cast<char>(key[i] ^ 0x5c);
  }
  unsigned char digest[32];
  // Inner digest = SHA-256(inner pad + message); the result is SHA-256(outer pad + inner digest).
  inner += message;
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(inner.data()), inner.size());
  outer.append(reinterpret_cast<const char*>(digest), 32);
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(outer.data()), outer.size());
  return std::string(reinterpret_cast<const char*>(digest), 32);
}

TEST(TrayDebugLog, HexLower) {
  EXPECT_EQ(hex_lower(""), "");
  // Each byte becomes two lowercase digits, zero-padded: 0x0f gives "0f".
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(TrayDebugLog, TokenMatchesTheRelaysDerivation) {
  // Values computed by the development relay's own relayAuthToken (Node's crypto).
  struct Case {
    std::string secret, client, context, token;
  };
  // Each token is "relayv2_", a part for the client, a colon, a part for the context (empty when
  // the context is), an underscore and 32 hex digits. The cases cover a short secret, one longer
  // than 64 bytes, one of exactly 64, and a non-ASCII secret with a context.
  const Case cases[] = {
      {"secret", "native-shell", "", "relayv2_bmF0aXZlLXNoZWxs:_56787454cd05d7c405d63b285323cac0"},
      {std::string(100, 'a'), "native-shell", "", "relayv2_bmF0aXZlLXNoZWxs:_39cdfbc6d0b79194454c7c3f062e692c"},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "native-shell", "",
       "relayv2_bmF0aXZlLXNoZWxs:_31d042283b17daf9c5ecfe6b03e8fbfe"},
      {"s\xC3\xA9" "cret", "client", "ctx", "relayv2_Y2xpZW50:Y3R4_b70889b878873f42be764bfb83a314fa"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_auth_token(c.secret, c.client, c.context), c.token) << c.token;
}

TEST(TrayDebugLog, TokenMacIsHmacSha256) {
  ASSERT_GE(sodium_init(), 0);
  // The lengths straddle the 64-byte block: up to 64 the key is only padded, while 65 and 200 take
  // the hashing branch.
  for (std::size_t length : {1u, 32u, 64u, 65u, 200u}) {
    std::string secret(length, '\0');
    randombytes_buf(secret.data(), secret.size());
    const std::string token = relay_auth_token(secret, "native-shell", "");
    // 58 = 8 for "relayv2_" + 16 for the client part + 1 colon + 0 for the empty context + 1
    // underscore + 32 hex digits.
    ASSERT_EQ(token.size(), 58u);
    EXPECT_TRUE(token.starts_with("relayv2_"));
    const auto mac = token.substr(token.rfind('_') + 1);
    // The MAC is the first 32 hex digits (16 bytes) of the HMAC over "client:context", here
    // "native-shell:".
    EXPECT_EQ(mac, hex_lower(reference_hmac(secret, "native-shell:")).substr(0, 32)) << length;
  }
}

TEST(TrayDebugLog, TimeTexts) {
  EXPECT_EQ(utc_date_time(0), "1970-01-01T00:00:00Z");
  // Input is milliseconds since the epoch; the date-time text drops the milliseconds, while the
  // time of day keeps them (123 becomes ".123").
  EXPECT_EQ(utc_date_time(1'700'000'000'123), "2023-11-14T22:13:20Z");
  EXPECT_EQ(utc_date_time(951'782'400'000), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_time_of_day(1'700'000'000'123), "22:13:20.123");
  EXPECT_EQ(utc_time_of_day(0), "00:00:00.000");
}

TEST(TrayDebugLog, RelayReport) {
  const std::uint64_t at = 1'700'000'000'123;
  const std::string head = "=== Velmor Unified Debug Log ===\nTimestamp: 2023-11-14T22:13:20Z\n";
  // An empty object gives only the header and a blank line.
  EXPECT_EQ(format_debug_log(json::object(), at), head + "\n");

  const json full = json::parse(R"({
    "totalCount": 0, "sources": ["relay", 5, "extension"],
    "logs": [
      {"timestamp": 1700000000123, "level": "warn", "source": "relay", "args": "disk low"},
      {"args": "only text"},
      {"timestamp": -5, "level": "\u00e9v\u00e9nement", "source": 7},
      {"timestamp": 2.5, "level": "info"},
      42
    ]})");
  // Traced: the non-string source 5 is dropped; missing fields give time 0, INFO and an empty
  // source; the level is upper-cased, é included; negative and fractional timestamps show as
  // midnight; the bare 42 still gives a line.
  EXPECT_EQ(format_debug_log(full, at), head +
                                            "Total entries: 0\n"
                                            "Sources: relay, extension\n"
                                            "\n"
                                            "22:13:20.123 [WARN] [relay] disk low\n"
                                            "00:00:00.000 [INFO] [] only text\n"
                                            "00:00:00.000 [\u00c9V\u00c9NEMENT] [] \n"
                                            "00:00:00.000 [INFO] [] \n"
                                            "00:00:00.000 [INFO] [] \n");

  // A negative or fractional totalCount, sources with no strings and logs that are not an array
  // add nothing beyond the header.
  for (const char* odd : {R"({"totalCount":-1,"sources":[]})", R"({"totalCount":2.5,"sources":[5]})",
                          R"({"logs":{"a":1}})"}) {
    EXPECT_EQ(format_debug_log(json::parse(odd), at), head + "\n") << odd;
  }
}

TEST(TrayDebugLog, FallbackReport) {
  const LogFileTails files{{"desktop.log.1", "old 1\r\nold 2\n"}, {"desktop.log", "new\n\nlast"}, {"empty", ""}};
  // CRLF becomes LF; each file gets a header, its text with a line feed added when missing ("last"
  // becomes "last\n"), then a blank line; an empty file still gets its header.
  EXPECT_EQ(format_raw_log_fallback(files, 0),
            "=== Velmor Debug Log ===\nTimestamp: 1970-01-01T00:00:00Z\n\n"
            "=== desktop.log.1 ===\nold 1\nold 2\n\n"
            "=== desktop.log ===\nnew\n\nlast\n\n"
            "=== empty ===\n\n\n");
  EXPECT_EQ(format_raw_log_fallback({}, 0), "=== Velmor Debug Log ===\nTimestamp: 1970-01-01T00:00:00Z\n\n");
}

TEST(TrayDebugLog, FallbackFilesAreReadInOrderAndBadOnesLeftOut) {
  velmor::testing::TempDir dir;
  velmor::testing::LogCapture capture;
  // No archive, no current log: only the current log's absence is an error.
  EXPECT_TRUE(read_log_files_for_fallback_with(dir.path()).empty());
  EXPECT_EQ(capture.count("Failed to read fallback log file"), 1u);

  std::string many;
  for (int i = 0; i < 250; ++i) many += "line " + std::to_string(i) + "\n";
  std::ofstream(dir.path() / "desktop.log") << many;
  auto files = read_log_files_for_fallback_with(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].first, "desktop.log");
  EXPECT_TRUE(files[0].second.starts_with("line 50\n"));

  // An archive whose last lines are not UTF-8 is left out with an error.
  std::ofstream(dir.path() / "desktop.log.1") << "fine\nbroken \xff\xfe\n";
  files = read_log_files_for_fallback_with(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].first, "desktop.log");
  EXPECT_EQ(capture.count("Failed to read fallback log file"), 2u);

  std::ofstream(dir.path() / "desktop.log.1", std::ios::trunc) << "archived\n";
  files = read_log_files_for_fallback_with(dir.path());
  ASSERT_EQ(files.size(), 2u);
  // The archive comes before the current log.
  EXPECT_EQ(files[0], (std::pair<std::string, std::string>{"desktop.log.1", "archived\n"}));
}

TEST(TrayDebugLog, ReportSourcesAndFallbacks) {
  velmor::testing::LogCapture capture;
  int fetches = 0;
  json reply = json::object();
  bool answer = true;
  // The fetch callback checks that the port and secret are passed through unchanged; answer
  // switches the relay between replying and failing.
  const DebugReportSources sources{
      [&](std::uint16_t port, const std::string& secret) -> std::optional<json> {
        ++fetches;
        EXPECT_EQ(port, 3900);
        EXPECT_EQ(secret, "s3cr3t-value");
        if (!answer) return std::nullopt;
        return reply;
      },
      [] { return LogFileTails{{"desktop.log", "host line\n"}}; }};

  // No secret yet: no request, both warnings, the fallback.
  auto report = build_debug_report(3900, std::nullopt, 0, sources);
  EXPECT_EQ(fetches, 0);
  EXPECT_TRUE(report.starts_with("=== Velmor Debug Log ===")) << report;
  EXPECT_EQ(capture.count("no relay session secret yet"), 1u);
  EXPECT_EQ(capture.count("relay unreachable or response malformed"), 1u);

  // The relay answers.
  report = build_debug_report(3900, "s3cr3t-value", 0, sources);
  EXPECT_EQ(fetches, 1);
  EXPECT_TRUE(report.starts_with("=== Velmor Unified Debug Log ===")) << report;

  // The relay fails: the fallback, with one more warning.
  answer = false;
  report = build_debug_report(3900, "s3cr3t-value", 0, sources);
  EXPECT_TRUE(report.starts_with("=== Velmor Debug Log ==="));
  EXPECT_EQ(capture.count("relay unreachable or response malformed"), 2u);
}

TEST(TrayDebugLog, TheSecretNeverReachesTheReport) {
  const std::string secret = "s3cr3t-value";
  const std::string token = relay_auth_token(secret, kDebugLogClient, "");
  const json reply = json::parse(R"({"logs":[{"args":"READY secret=s3cr3t-value"},{"args":"x-relay-auth: )" + token +
                                 R"("}]})");
  const DebugReportSources relay{[&](std::uint16_t, const std::string&) { return std::optional(reply); },
                                 [] { return LogFileTails{}; }};
  auto report = build_debug_report(1, secret, 0, relay);
  EXPECT_EQ(report.find(secret), std::string::npos) << report;
  EXPECT_EQ(report.find(token.substr(token.rfind('_'))), std::string::npos) << report;
  // The secret is replaced wherever it appears, also inside "s3cr3t-values", leaving the trailing
  // "s"; the token's MAC part is gone too.
  EXPECT_NE(report.find("READY secret=[redacted]"), std::string::npos) << report;

  const DebugReportSources fallback{[](std::uint16_t, const std::string&) { return std::optional<json>(); },
                                    [] { return LogFileTails{{"desktop.log", "relay said s3cr3t-values\n"}}; }};
  report = build_debug_report(1, secret, 0, fallback);
  EXPECT_EQ(report.find(secret), std::string::npos) << report;
  EXPECT_NE(report.find("relay said [redacted]s"), std::string::npos) << report;
}

}  // namespace
}  // namespace velmor::tray
