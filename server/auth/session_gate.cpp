// The gate in front of every protected route and the static files: a valid session, or one of
// the few paths a signed-out browser needs; everything else gets a refusal that suits its kind.
#include <algorithm>

#include "common/ascii_text.hpp"
#include "server/auth/auth_state.hpp"
#include "server/http/reply.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace {

using http::Response;
using http::Status;

bool always_open(std::string_view path) { return path == "/api/login" || path == "/api/setup" || path == "/login.html"; }

bool is_websocket_upgrade(const http::Request& request) {
    auto it = request.find(http::bhttp::field::upgrade);
    if (it == request.end()) return false;
    return equals_ignoring_ascii_case(it->value(), "websocket");
}

// Relative, so it also finds the login page when a proxy serves the site under a path prefix.
std::string login_redirect(std::string_view path) {
    std::string location;
    auto slashes = std::count(path.begin(), path.end(), '/');
    for (long i = 1; i < slashes; ++i) location += "../";
    std::string_view rest = path.substr(std::min(path.find_first_not_of('/'), path.size()));
    return location + "login.html?next=" + percent_encode_component(rest);
}

Response refuse(const http::RequestContext& ctx) {
    const std::string& path = ctx.path.empty() ? std::string("/") : ctx.path;
    if (path == "/api" || path.starts_with("/api/")) return http::json_error_str(Status::unauthorized, "Not signed in");
    if (is_websocket_upgrade(ctx.request)) return http::empty_reply(Status::unauthorized);
    if (ctx.request.method() != http::Verb::get) return http::text_reply(Status::unauthorized, "Not signed in");
    Response res = http::empty_reply(Status::found);
    res.set(http::bhttp::field::location, login_redirect(path));
    return res;
}

// The static files decode the path before they split it: "%2f" and "%5c" there are folder separators.
bool has_encoded_separator(std::string_view text) {
    for (std::size_t at = text.find('%'); at != std::string_view::npos && at + 2 < text.size(); at = text.find('%', at + 1)) {
        char high = text[at + 1];
        char low = ascii_lower_char(text[at + 2]);
        if ((high == '2' && low == 'f') || (high == '5' && low == 'c')) return true;
    }
    return false;
}

}  // namespace

bool is_public_path(std::string_view path) {
    if (path == "/client.webmanifest") return true;
    constexpr std::string_view icons = "/icons/";
    if (!path.starts_with(icons)) return false;
    std::string_view name = path.substr(icons.size());
    return name.size() >= 4 && name.ends_with(".png") && name.find_first_of("/\\") == std::string_view::npos &&
           name.find("..") == std::string_view::npos && !has_encoded_separator(name);
}

http::Gate require_session(std::shared_ptr<AuthState> auth) {
    return [auth](const http::RequestContext& ctx) -> boost::asio::awaitable<std::optional<Response>> {
        std::string_view path = ctx.path.empty() ? std::string_view("/") : std::string_view(ctx.path);
        if (always_open(path) || is_public_path(path)) co_return std::nullopt;
        if (auto token = session_cookie_view(ctx.request); token && check_session(*auth, *token)) co_return std::nullopt;
        co_return refuse(ctx);
    };
}

}  // namespace vorn
