/*
 * Builds the signed token that identifies this server to a push service and the header value that
 * carries it.
 */
#include "server/push/vapid_token.hpp"

#include "server/push/base64url.hpp"
#include "server/push/p256.hpp"
#include "common/json.hpp"

namespace vorn {

std::optional<std::string> sign_vapid_jwt(EVP_PKEY* key, const std::string& audience, const std::string& subject,
                                          std::int64_t expiry) {
    Json claims = Json::object();
    claims["aud"] = audience;
    claims["exp"] = expiry;
    claims["sub"] = subject;
    // The signature covers exactly this text, both parts already encoded, so the returned token
    // must reuse it unchanged and not serialise the claims again.
    std::string input = encode_base64url(R"({"typ":"JWT","alg":"ES256"})") + "." + encode_base64url(to_compact(claims));
    auto signature = es256_sign(key, input);
    if (!signature) return std::nullopt;
    return input + "." + encode_base64url(*signature);
}

std::string vapid_authorization(const std::string& token, const std::string& public_key) {
    return "vapid t=" + token + ", k=" + public_key;
}

}  // namespace vorn
