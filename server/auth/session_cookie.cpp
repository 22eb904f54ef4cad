/*
 * Finds the session token in a request's Cookie header and writes the Set-Cookie value that puts
 * it there. The other lookups build on session_cookie_view: session_cookie_value copies its
 * result, and comm_identity hashes that copy into a second identifier. Whether a token belongs to
 * a live session isn't decided here but by check_session.
 */
#include "server/auth/auth_state.hpp"
#include "server/auth/auth_text.hpp"

namespace vorn {

namespace {

// Kept apart from the session key's hash so one can't be derived from the other.
constexpr std::string_view COMM_IDENTITY_PREFIX = "vorn-comm:";

bool visible_ascii_or_tab(std::string_view s) {
    for (unsigned char c : s)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

// Only tab and space can be left once a value is known to be visible ASCII.
std::string_view trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The first x-forwarded-proto says "https" first: the browser talks to a TLS proxy.
bool forwarded_https(const http::Request& request) {
    auto it = request.find("x-forwarded-proto");
    if (it == request.end()) return false;
    std::string_view value = it->value();
    if (!visible_ascii_or_tab(value)) return false;
    return trim(value.substr(0, value.find(','))) == "https";
}

}  // namespace

// The view points into the request's own header, so it must not outlive the request. The first
// cookie with the right name wins, and the cut is at the first "=", so a value may hold more of
// them.
std::optional<std::string_view> session_cookie_view(const http::Request& request) {
    auto range = request.equal_range(http::bhttp::field::cookie);
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view value = it->value();
        if (!visible_ascii_or_tab(value)) return std::nullopt;
        std::size_t start = 0;
        // "<=" because a trailing ";" leaves start equal to the size: substr then gives an empty
        // piece and the loop ends.
        while (start <= value.size()) {
            auto end = value.find(';', start);
            std::string_view piece = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            auto eq = piece.find('=');
            if (eq != std::string_view::npos && trim(piece.substr(0, eq)) == SESSION_COOKIE)
                return trim(piece.substr(eq + 1));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    return std::nullopt;
}

std::optional<std::string> session_cookie_value(const http::Request& request) {
    if (auto view = session_cookie_view(request)) return std::string(*view);
    return std::nullopt;
}

// An empty token with a lifetime of 0 makes the browser drop the cookie, which is how sign-out
// uses it.
std::string session_cookie_header(const http::Request& request, std::string_view token, std::uint64_t lifetime_seconds) {
    std::string header = std::string(SESSION_COOKIE) + "=" + std::string(token) + "; Path=/; Max-Age=" +
                         std::to_string(lifetime_seconds) + "; HttpOnly;";
    if (forwarded_https(request)) header += " Secure;";
    header += " SameSite=Lax";
    return header;
}

// Stays the same for as long as the browser sends the same token.
std::optional<std::string> comm_identity(const http::Request& request) {
    auto token = session_cookie_value(request);
    if (!token) return std::nullopt;
    return sha256_hex(std::string(COMM_IDENTITY_PREFIX) + *token);
}

}  // namespace vorn
