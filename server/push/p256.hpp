// P-256 keys on OpenSSL 3 for Web Push: VAPID signing keys (ES256) and the key agreement of message
// encryption. Keys travel as raw bytes: a 32-byte big-endian scalar, a SEC1 point.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "server/push/base64url.hpp"

namespace vorn {

using PKey = std::shared_ptr<EVP_PKEY>;

// True for 32 bytes that form a private scalar: not zero and below the group order.
bool is_p256_scalar(std::span<const std::uint8_t> scalar);

// A new private scalar: 32 bytes from the system's random source, drawn again until they form one.
// Throws std::runtime_error when the random source fails.
Bytes make_p256_secret();

// A private key from its scalar (with its public point); null when the bytes are no scalar.
PKey p256_private_key(std::span<const std::uint8_t> scalar);

// A public key from a SEC1 point (uncompressed or compressed) that lies on the curve; null otherwise.
PKey p256_public_key(std::span<const std::uint8_t> point);

// The 65-byte uncompressed point (0x04, X, Y) of a key.
Bytes p256_public_point(const EVP_PKEY* key);

// The X coordinate of the Diffie-Hellman product; nullopt when OpenSSL refuses.
std::optional<Bytes> p256_ecdh_x(EVP_PKEY* own_private, EVP_PKEY* peer_public);

// ECDSA with SHA-256 as JWS wants it: r and s, 32 bytes each, big-endian (64 bytes).
std::optional<Bytes> es256_sign(EVP_PKEY* key, std::string_view data);
bool es256_verify(EVP_PKEY* key, std::string_view data, std::span<const std::uint8_t> signature);

}  // namespace vorn
