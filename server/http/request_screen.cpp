#include "server/http/request_screen.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include "common/ascii_text.hpp"
#include "server/http/json_body.hpp"
#include "server/http/reply.hpp"

namespace vorn::http {

namespace {

struct Authority {
    std::string_view host;
    std::string_view port;  // empty when none was written
};

// host [":" port], host being a name, an IPv4 address or a bracketed IPv6 address.
std::optional<Authority> split_authority(std::string_view text) {
    if (text.empty()) return std::nullopt;
    Authority out;
    std::size_t host_end;
    if (text.front() == '[') {
        host_end = text.find(']');
        if (host_end == std::string_view::npos) return std::nullopt;
        ++host_end;
    } else {
        host_end = text.find(':');
        if (host_end == std::string_view::npos) host_end = text.size();
    }
    out.host = text.substr(0, host_end);
    std::string_view rest = text.substr(host_end);
    if (!rest.empty()) {
        if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
        out.port = rest.substr(1);
    }
    if (out.host.empty() || out.host.find_first_of("/?#@\\ ") != std::string_view::npos) return std::nullopt;
    for (char c : out.port)
        if (c < '0' || c > '9') return std::nullopt;
    return out;
}

std::string_view without_leading_zeros(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits;
}

// The routes whose body is no JSON: an attachment's bytes, and a body the bindings' generator ignores.
constexpr std::string_view OTHER_BODY_ROUTES[] = {"/api/comm-file", "/api/bindings/auto-generate"};

bool is_state_changing(Verb method) { return method != Verb::get && method != Verb::head && method != Verb::options; }

}  // namespace

bool origin_matches_host(std::string_view origin, std::string_view host) {
    origin = trim_blanks(origin);
    auto colon = origin.find("://");
    if (colon == std::string_view::npos) return false;  // "null" and the like
    std::string_view scheme = origin.substr(0, colon);
    std::string_view default_port;
    if (equals_ignoring_ascii_case(scheme, "http")) default_port = "80";
    else if (equals_ignoring_ascii_case(scheme, "https")) default_port = "443";
    else return false;
    auto from = split_authority(origin.substr(colon + 3));
    auto to = split_authority(trim_blanks(host));
    if (!from || !to || !equals_ignoring_ascii_case(from->host, to->host)) return false;
    std::string_view from_port = from->port.empty() ? default_port : without_leading_zeros(from->port);
    // Browsers leave the default port out of Host; the page's scheme says which default that was.
    std::string_view to_port = to->port.empty() ? default_port : without_leading_zeros(to->port);
    return from_port == to_port;
}

std::optional<Response> refuse_cross_site(const RequestContext& ctx) {
    const Request& request = ctx.request;
    if (!is_state_changing(request.method()) && !beast::websocket::is_upgrade(request)) return std::nullopt;
    auto origin = request.find(bhttp::field::origin);
    if (origin == request.end()) return std::nullopt;
    auto host = request.find(bhttp::field::host);
    bool one_each = request.count(bhttp::field::origin) == 1 && request.count(bhttp::field::host) == 1;
    if (one_each && host != request.end() && origin_matches_host(origin->value(), host->value())) return std::nullopt;
    constexpr std::string_view why = "Refused: the request comes from a page of another site";
    if (ctx.path.starts_with("/api/")) return json_error_str(Status::forbidden, why);
    return text_reply(Status::forbidden, std::string(why));
}

std::optional<Response> refuse_non_json_body(const RequestContext& ctx) {
    if (!is_state_changing(ctx.request.method())) return std::nullopt;
    for (std::string_view route : OTHER_BODY_ROUTES)
        if (ctx.path == route) return std::nullopt;
    auto type = ctx.request.find(bhttp::field::content_type);
    if (type == ctx.request.end() || is_json_content_type(type->value())) return std::nullopt;
    return text_reply(Status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
}

}  // namespace vorn::http
