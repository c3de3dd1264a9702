/*
 * Parses minisign public-key and signature files, either as raw text or wrapped once more in
 * Base64, and checks a streamed BLAKE2b-512 file hash against them with libsodium. Each parser
 * splits the text into lines, Base64-decodes the record line and copies fixed-size fields out of
 * it. FileHasher keeps the libsodium hash state inside its own byte array, so a download can be
 * fed in pieces. verify compares key ids first, then the Ed25519 signature over the hash, then the
 * global signature over that signature and the trusted comment. Every entry point that calls
 * libsodium first runs ensure_sodium, so initialisation happens once, on first use.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace velmor::updater {
namespace {

// The state is kept in FileHasher's 384-byte, 64-aligned array, so the build fails if libsodium's
// state would not fit in it.
static_assert(sizeof(crypto_generichash_state) <= 384, "FileHasher state is too small");

void ensure_sodium() {
  // A function-local static runs sodium_init once, even with several threads, and every later call
  // skips it.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

std::optional<std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  // Three bytes of output per four input characters, plus slack for unpadded input. A padded
  // 56-character key line gets 45 bytes here and decodes to the 42-byte record.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Standard Base64, with or without its padding.
  const int variant = text.size() % 4 == 0 ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  // The end pointer must reach the end of the text, so trailing characters that are not Base64
  // reject the whole input rather than being dropped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, variant) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  // Shrinks the buffer to the bytes actually decoded; callers check that exact size against the
  // record layout.
  out.resize(length);
  return out;
}

// Lines without their line ends; a final line feed adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // "a\r\n\nb" gives "a", "" and "b": a CR is dropped only just before a line feed, and blank
  // lines inside the text stay as lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    auto line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  // Exactly two lines, so a key file with any line after the key line is refused.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return fail("the update public key is not a minisign public key");
  }
  auto record = base64_decode(lines[1]);
  // The record is a 2-byte algorithm, an 8-byte key id and a 32-byte Ed25519 key, 42 bytes in all;
  // only "Ed" keys are taken.
  if (!record || record->size() != 2 + 8 + 32 || record->compare(0, 2, "Ed") != 0) {
    return fail("the update public key is not a minisign public key");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), record->data() + 2, 8);
  std::memcpy(key.key.data(), record->data() + 10, 32);
  return key;
}

Result<PublicKey> decode_public_key(std::string_view base64) {
  auto text = base64_decode(base64);
  if (!text) return fail("the update public key is not a minisign public key");
  return parse_public_key(*text);
}

// Needs exactly four lines in this order: untrusted comment, signature record, trusted comment,
// global signature.
Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("the update's signature is malformed");
  }
  auto record = base64_decode(lines[1]);
  // Size is checked before the algorithm, so a record of the wrong length is reported as malformed
  // rather than as an unknown algorithm.
  if (!record || record->size() != 2 + 8 + 64) return fail("the update's signature is malformed");
  if (record->compare(0, 2, "ED") != 0) {
    // "Ed" signs the whole file rather than its hash; nothing else is known.
    return fail("the update's signature uses an algorithm that is not accepted");
  }
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("the update's signature is malformed");
  Signature signature;
  std::memcpy(signature.key_id.data(), record->data() + 2, 8);
  std::memcpy(signature.signature.data(), record->data() + 10, 64);
  // Only the text after the prefix is kept; verify appends exactly these bytes to the signature
  // when it checks the global signature.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

Result<Signature> decode_signature(std::string_view base64) {
  auto text = base64_decode(base64);
  if (!text) return fail("the update's signature is malformed");
  return parse_signature(*text);
}

// The hash has no key and uses the 64-byte maximum output, matching FileHash; finish must come
// after the last update.
FileHasher::FileHasher() {
  ensure_sodium();
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0,
                          crypto_generichash_BYTES_MAX);
}

void FileHasher::update(const void* data, std::size_t size) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                            static_cast<const unsigned char*>(data), size);
}

FileHash FileHasher::finish() {
  FileHash hash{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), hash.data(), hash.size());
  return hash;
}

Status verify(const PublicKey& key, const Signature& signature, const FileHash& hash) {
  ensure_sodium();
  // Key ids are compared first, so a file signed with another key gets a message naming both ids
  // instead of a bare mismatch.
  if (signature.key_id != key.key_id) {
    return fail(fmt::format("the update was signed with another key ({}, expected {})", key_id_text(signature.key_id),
                            key_id_text(key.key_id)));
  }
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0) {
    return fail("the update's signature does not match the downloaded file");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment, so the
  // comment cannot be swapped without failing here.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return fail("the update signature's trusted comment does not verify");
  }
  return {};
}

std::string key_id_text(const KeyId& id) {
  // Stored little-endian; minisign prints it as one 64-bit number in hex,
  // without leading zeros, so a user can match our message to `minisign -V`.
  std::uint64_t value = 0;
  // Walks the bytes from the last to the first, so bytes 01 02 00 … 00 give 0x0201 and print as
  // "201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) value = (value << 8) | *it;
  return fmt::format("{:X}", value);
}

}  // namespace velmor::updater
