// The VAPID authorisation of a push request (RFC 8292): an ES256 JSON Web Token for the push
// service's origin, signed with the server's key.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

// Tokens live this long (RFC 8292 allows at most 24 hours).
inline constexpr std::int64_t kVapidTokenSeconds = 12 * 60 * 60;

// header.claims.signature; claims {"aud", "exp", "sub"} in that order. Nullopt when signing fails.
std::optional<std::string> sign_vapid_jwt(EVP_PKEY* key, const std::string& audience, const std::string& subject,
                                          std::int64_t expiry);

// The request's Authorization value: "vapid t={token}, k={public key}".
std::string vapid_authorization(const std::string& token, const std::string& public_key);

}  // namespace vorn
