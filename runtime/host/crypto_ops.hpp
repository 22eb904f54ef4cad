// The primitives of the drivers' crypto module on OpenSSL's EVP interface: MD5, SHA-1, SHA-256,
// SHA-384, SHA-512 and HMAC over each, AES-128/192/256 on whole blocks in ECB or CBC (padding and
// chaining between calls are the prelude's work), and the operating system's random bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class DigestAlgorithm { md5, sha1, sha256, sha384, sha512 };

// "SHA-256", "Sha256" and "sha-256" all name sha256: ASCII lower case, every "-" removed.
std::optional<DigestAlgorithm> digest_algorithm(std::string_view name);

// The parts hashed in order as one message; with a key, their HMAC under it (any length).
Bytes digest(DigestAlgorithm algorithm, const std::vector<ByteView>& parts, const std::optional<ByteView>& key);

// Encrypts or decrypts whole 16-byte blocks without padding. Errors are the texts drivers see:
// "data is not a whole number of blocks", "Invalid key length", "Invalid initialization vector".
std::variant<Bytes, std::string> aes_blocks(bool cbc, ByteView key, const std::optional<ByteView>& iv, ByteView blocks,
                                            bool encrypt);

Bytes random_bytes(std::size_t count);

}  // namespace vorn::crypto
