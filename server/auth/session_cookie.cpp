#include <openssl/evp.h>

#include "server/auth/auth_state.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace {

// Kept apart from the session key's hash so one can't be derived from the other.
constexpr std::string_view COMM_IDENTITY_PREFIX = "vorn-comm-identity:";

bool visible_ascii_or_tab(std::string_view s) {
    for (unsigned char c : s)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> session_cookie_value(const http::Request& request) {
    auto range = request.equal_range(http::bhttp::field::cookie);
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view value = it->value();
        if (!visible_ascii_or_tab(value)) return std::nullopt;
        std::size_t start = 0;
        while (start <= value.size()) {
            auto end = value.find(';', start);
            std::string_view piece = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            auto eq = piece.find('=');
            if (eq != std::string_view::npos && trim(piece.substr(0, eq)) == "vorn_session")
                return std::string(trim(piece.substr(eq + 1)));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    return std::nullopt;
}

std::optional<std::string> comm_identity(const http::Request& request) {
    auto token = session_cookie_value(request);
    if (!token) return std::nullopt;
    std::string input = std::string(COMM_IDENTITY_PREFIX) + *token;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
    return hex_lower(std::span<const unsigned char>(digest, len));
}

}  // namespace vorn
