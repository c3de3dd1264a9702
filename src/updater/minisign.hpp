// minisign public keys and signatures, verified with libsodium. Only the
// pre-hashed form (BLAKE2b-512 of the file, signed with Ed25519) is accepted:
// it lets a download be hashed as it streams to disk, and it is what minisign
// writes by default.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmor::updater {

using KeyId = std::array<std::uint8_t, 8>;
using FileHash = std::array<std::uint8_t, 64>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  // The text after "trusted comment: ", signed together with the signature.
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a minisign public-key file: an untrusted comment line and the
// Base64 key line.
Result<PublicKey> parse_public_key(std::string_view file_text);
// The same file text, itself Base64-encoded (how settings carry it).
Result<PublicKey> decode_public_key(std::string_view base64);

// The text of a .minisig file (four lines).
Result<Signature> parse_signature(std::string_view file_text);
// The same file text, itself Base64-encoded (how update manifests carry it).
Result<Signature> decode_signature(std::string_view base64);

// BLAKE2b-512 over data fed piece by piece.
class FileHasher {
 public:
  FileHasher();
  void update(const void* data, std::size_t size);
  FileHash finish();

 private:
  alignas(64) std::array<unsigned char, 384> state_{};
};

// Checks that `signature` is `key`'s signature over a file whose BLAKE2b-512
// hash is `hash`, trusted comment included.
Status verify(const PublicKey& key, const Signature& signature, const FileHash& hash);

// Upper-case hexadecimal key id, as minisign prints it (most significant
// byte first).
std::string key_id_text(const KeyId& id);

}  // namespace velmor::updater
