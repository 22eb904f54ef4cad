// Message encryption for Web Push (RFC 8291): the "aes128gcm" content coding of RFC 8188 with one
// record, keyed from a P-256 key agreement with the device and the device's auth secret.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "server/push/base64url.hpp"

namespace vorn {

inline constexpr std::size_t kPushSaltSize = 16;
inline constexpr std::size_t kPushRecordSize = 4096;  // the record size field; one record per message
inline constexpr std::size_t kPushHeaderSize = 16 + 4 + 1 + 65;
inline constexpr std::size_t kPushTagSize = 16;
// Push services need accept no body over 4096 bytes (RFC 8030 section 7.2): after the header, the
// padding delimiter and the tag, that leaves this much payload.
inline constexpr std::size_t kMaxPushPayload = 4096 - kPushHeaderSize - 1 - kPushTagSize;

// HKDF (RFC 5869) with SHA-256, extract and expand; nullopt when OpenSSL refuses.
std::optional<Bytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                 std::span<const std::uint8_t> info, std::size_t length);
inline std::optional<Bytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                        std::string_view info, std::size_t length) {
    return hkdf_sha256(salt, ikm, std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), length);
}

// The whole request body: salt, record size, the ephemeral public key, then the one record (the
// payload, the delimiter 0x02, AES-128-GCM with its tag). `device_public` is a SEC1 point,
// `ephemeral_private` a scalar, `salt` 16 bytes. The message, or why it can't be made.
std::variant<Bytes, std::string> encrypt_push_payload(std::string_view payload,
                                                      std::span<const std::uint8_t> device_public,
                                                      std::span<const std::uint8_t> auth_secret,
                                                      std::span<const std::uint8_t> ephemeral_private,
                                                      std::span<const std::uint8_t> salt);

}  // namespace vorn
