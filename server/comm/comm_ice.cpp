/*
 * Reads the TURN settings and builds the ICE server list from them. The list starts with the STUN
 * entry, and a configured TURN server adds a second one. Its username carries the expiry time and
 * its credential is an HMAC over that exact username, so the two belong together. The secret
 * itself stays out of the list.
 */
#include "server/comm/comm_ice.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace vorn {

namespace {
// TURN credentials are good for a day from the request.
constexpr std::int64_t TURN_CREDENTIAL_SECONDS = 86400;
}  // namespace

std::optional<CommSettings> parse_comm_settings(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    CommSettings settings;
    const Json* turn = member(value, "turn");
    // An absent or null "turn" is valid and gives settings without a TURN server; the shape checks
    // below refuse the whole value.
    if (!turn || turn->is_null()) return settings;
    const Json* urls = member(*turn, "urls");
    const Json* secret = member(*turn, "secret");
    if (!turn->is_object() || !urls || !urls->is_array() || !secret || !secret->is_string()) return std::nullopt;
    TurnServer server;
    for (auto& url : *urls) {
        if (!url.is_string()) return std::nullopt;
        server.urls.push_back(url.get<std::string>());
    }
    server.secret = secret->get<std::string>();
    settings.turn = std::move(server);
    return settings;
}

std::string turn_username(std::int64_t unix_seconds, const std::string& name) {
    return std::to_string(unix_seconds + TURN_CREDENTIAL_SECONDS) + ":" + name;
}

std::string turn_credential(const std::string& secret, const std::string& username) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(username.data()), username.size(), digest, &length);
    // Base64 makes 4 characters of every 3 bytes, rounded up: the 20 bytes of a SHA-1 give 4 * 7 =
    // 28.
    std::string encoded(4 * ((length + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
    encoded.resize(static_cast<std::size_t>(written));
    return encoded;
}

Json comm_ice_servers(const CommState& comm, const std::optional<std::string>& name) {
    Json servers = Json::array();
    servers.push_back(Json{{"urls", COMM_STUN_URL}});
    if (comm.settings && comm.settings->turn) {
        const TurnServer& turn = *comm.settings->turn;
        std::int64_t now_ms = comm.clock.unix_ms();
        // Rounds down before 1970 too, where plain division would round towards zero: -1 ms gives
        // -1, and -1001 ms gives -2.
        std::int64_t seconds = now_ms >= 0 ? now_ms / 1000 : -((-now_ms + 999) / 1000);
        std::string username = turn_username(seconds, name.value_or("vorn"));
        std::string credential = turn_credential(turn.secret, username);
        servers.push_back(Json{{"urls", turn.urls}, {"username", username}, {"credential", credential}});
    }
    return servers;
}

}  // namespace vorn
