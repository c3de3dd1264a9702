// Signatures made by the minisign tool itself, at test time, with throwaway keys.
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "generated/app_config.hpp"
#include "support/temp_dir.hpp"

namespace velmor::updater {
namespace {

// Feeds the data to the incremental hasher in 7-byte pieces with a shorter last one, e.g. 10 bytes
// go in as 7 then 3; empty data reaches finish() with no update at all.
FileHash hash_of(std::string_view data) {
  FileHasher hasher;
  // In uneven pieces, as a download arrives.
  for (std::size_t at = 0; at < data.size(); at += 7) hasher.update(data.data() + at, std::min<std::size_t>(7, data.size() - at));
  return hasher.finish();
}

// A nonzero exit status from the shell command fails the test and reports the command line.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Each test gets a fresh temporary directory with two password-less key pairs, one and two, and a
// payload signed with key one under a known trusted comment; the minisign and base64 tools must be
// on the PATH.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"one", "two"}) {
      run(fmt::format("minisign -G -W -p '{0}.pub' -s '{0}.key' >/dev/null 2>&1", (dir / name).string()));
    }
    // About 100 KB, so hashing goes through more than 14,000 seven-byte pieces.
    payload = "#!/bin/sh\necho new version\n" + std::string(100'000, 'x');
    dir.write("payload", payload);
    run(fmt::format("minisign -S -s '{}' -m '{}' -t 'file:payload version:0.9.826' >/dev/null 2>&1",
                    (dir / "one.key").string(), (dir / "payload").string()));
    // minisign writes the signature beside the file it signs, as payload.minisig.
    signature_text = dir.read("payload.minisig");
    key_one = *parse_public_key(dir.read("one.pub"));
    key_two = *parse_public_key(dir.read("two.pub"));
  }

  testing::TempDir dir;
  std::string payload;
  std::string signature_text;
  PublicKey key_one;
  PublicKey key_two;
};

TEST_F(MinisignTest, VerifiesTheToolsSignatureAndRefusesEveryTampering) {
  auto signature = parse_signature(signature_text);
  ASSERT_TRUE(signature) << signature.error().text();
  EXPECT_EQ(signature->trusted_comment, "file:payload version:0.9.826");

  // Key two's bytes under key one's id: the id check passes, so only the signature check can
  // refuse it, and the expected error is the mismatch, not the wrong-key message.
  PublicKey same_id_other_key = key_two;
  same_id_other_key.key_id = key_one.key_id;
  // The trusted comment is covered by the global signature, so editing it alone must fail.
  Signature comment_changed = *signature;
  comment_changed.trusted_comment = "file:payload version:9.9.9";
  std::string tampered = payload;
  // Flips the lowest bit of one byte inside the payload's shell text.
  tampered[20] ^= 1;

  struct Case {
    const char* what;
    PublicKey key;
    Signature signature;
    std::string data;
    std::string error;  // empty: verifies
  } cases[] = {
      {"good", key_one, *signature, payload, ""},
      {"tampered file", key_one, *signature, tampered, "the update's signature does not match the downloaded file"},
      {"truncated file", key_one, *signature, payload.substr(0, payload.size() - 1),
       "the update's signature does not match the downloaded file"},
      {"wrong key", key_two, *signature, payload,
       fmt::format("the update was signed with another key ({}, expected {})", key_id_text(key_one.key_id),
                   key_id_text(key_two.key_id))},
      {"wrong key behind the right key id", same_id_other_key, *signature, payload,
       "the update's signature does not match the downloaded file"},
      {"trusted comment changed", key_one, comment_changed, payload,
       "the update signature's trusted comment does not verify"},
  };
  for (const auto& c : cases) {
    // verify sees only the streamed hash, never the bytes, so any change to the data reaches it
    // through hash_of.
    auto verified = verify(c.key, c.signature, hash_of(c.data));
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << c.what << ": " << verified.error().text();
    } else {
      ASSERT_FALSE(verified) << c.what;
      EXPECT_EQ(verified.error().text(), c.error) << c.what;
    }
  }
}

TEST_F(MinisignTest, KeyIdsReadAsTheToolPrintsThem) {
  const std::string pub = dir.read("one.pub");
  // The id's text must appear in the public key file's comment line exactly as the tool wrote it.
  EXPECT_NE(pub.find("minisign public key " + key_id_text(key_one.key_id) + "\n"), std::string::npos) << pub;
  // The tool prints the id as a number: leading zero bytes (the last ones
  // stored) drop out, inner ones stay.
  const struct {
    KeyId id;
    std::string text;
  } cases[] = {
      {{0x11, 0x8e, 0x3f, 0x82, 0x90, 0xae, 0xc8, 0x00}, "C8AE90823F8E11"},
      {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "1"},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "0"},
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xA7}, "A706050403020100"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_id_text(c.id), c.text);
}

TEST_F(MinisignTest, SettingsAndManifestsCarryTheFilesInBase64) {
  const std::string encoded_sig = [&] {
    // -w0 keeps the Base64 on a single line, the form a manifest or setting carries.
    run(fmt::format("base64 -w0 '{}' > '{}'", (dir / "payload.minisig").string(), (dir / "sig.b64").string()));
    return dir.read("sig.b64");
  }();
  auto signature = decode_signature(encoded_sig);
  ASSERT_TRUE(signature) << signature.error().text();
  // With or without the Base64 padding.
  std::string unpadded = encoded_sig;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  EXPECT_TRUE(decode_signature(unpadded));
  EXPECT_TRUE(verify(key_one, *signature, hash_of(payload)));

  // The key compiled into the program is a well-formed minisign public key.
  auto compiled = decode_public_key(config::kUpdatePubkey);
  ASSERT_TRUE(compiled) << compiled.error().text();
}

TEST_F(MinisignTest, LegacyAndMalformedSignaturesAreRefused) {
  // -l makes a legacy signature of the raw file instead of its hash; it is refused with the
  // algorithm message, not as malformed.
  run(fmt::format("minisign -S -l -s '{}' -m '{}' -x '{}' >/dev/null 2>&1", (dir / "one.key").string(),
                  (dir / "payload").string(), (dir / "legacy.minisig").string()));
  auto legacy = parse_signature(dir.read("legacy.minisig"));
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().text(), "the update's signature uses an algorithm that is not accepted");

  // Splits the signature file into its lines: untrusted comment, signature, trusted comment and
  // global signature.
  const auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(signature_text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  // Each variant breaks the layout differently: empty text, a cut after two lines, an extra
  // character on the signature line, a shortened last line, and the first two lines swapped; all
  // give the same message.
  for (const std::string& bad : {std::string(), lines[0] + "\n" + lines[1] + "\n",
                                 lines[0] + "\n" + lines[1] + "x\n" + lines[2] + "\n" + lines[3] + "\n",
                                 lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3].substr(4) + "\n",
                                 lines[1] + "\n" + lines[0] + "\n" + lines[2] + "\n" + lines[3] + "\n"}) {
    auto parsed = parse_signature(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().text(), "the update's signature is malformed");
  }
  // Text with characters outside the Base64 alphabet does not decode.
  EXPECT_FALSE(decode_signature("not base64!"));
  // A key line this short is refused.
  EXPECT_FALSE(parse_public_key("untrusted comment: x\nRWQ\n"));
  EXPECT_FALSE(decode_public_key(""));
}

}  // namespace
}  // namespace velmor::updater
