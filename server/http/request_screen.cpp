/*
 * Judges a request by its target and headers alone: nullopt lets it go on, a Response is the
 * refusal to send. Origin, Host and absolute targets all go through split_authority, so one place
 * decides what a sound host and port look like. take_absolute_target is the one check that changes
 * the request; it rewrites target and Host, so refuse_cross_site has to run after it to compare
 * the Origin with the host the target named. Nothing is kept between calls.
 */
#include "server/http/request_screen.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include "common/ascii_text.hpp"
#include "server/http/json_body.hpp"
#include "server/http/reply.hpp"

namespace vorn::http {

namespace {

// Both are views into the text given to split_authority, so that text must outlive them.
struct Authority {
    std::string_view host;
    std::string_view port;  // empty when none was written
};

// host [":" port], host being a name, an IPv4 address or a bracketed IPv6 address.
std::optional<Authority> split_authority(std::string_view text) {
    if (text.empty()) return std::nullopt;
    Authority out;
    std::size_t host_end;
    // Colons inside the brackets belong to the address, so the port is looked for after "]":
    // "[::1]:8080" gives host "[::1]" and port "8080".
    if (text.front() == '[') {
        host_end = text.find(']');
        if (host_end == std::string_view::npos) return std::nullopt;
        ++host_end;
    } else {
        // An IPv6 address without brackets fails: "::1" is cut at its first colon, which leaves an
        // empty host.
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

// Ports are compared as text, so "0080" has to become "80" first; the last digit stays, so "000"
// gives "0". No number is made, so a long run of digits can't overflow.
std::string_view without_leading_zeros(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits;
}

// A target that begins with a URI scheme (a letter, then letters, digits, "+", "-" and ".") and a
// colon; an origin-form target begins with "/".
std::optional<std::string_view> uri_scheme(std::string_view target) {
    // A bare host and port has this shape too: "example.com:443" yields "example.com", which
    // take_absolute_target then refuses as no web scheme.
    auto colon = target.find(':');
    if (colon == 0 || colon == std::string_view::npos || !is_ascii_alnum(target.front()) ||
        (target.front() >= '0' && target.front() <= '9'))
        return std::nullopt;
    for (char c : target.substr(0, colon))
        if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    return target.substr(0, colon);
}

// Lists the methods that change nothing, so a verb not named here counts as changing.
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

std::optional<Response> refuse_bad_host(const Request& request) {
    std::size_t hosts = request.count(bhttp::field::host);
    if (hosts == 0 && request.version() < 11) return std::nullopt;  // HTTP/1.0 may leave it out
    bool sound = hosts == 1;
    if (sound) {
        std::string_view host = trim_blanks(request[bhttp::field::host]);
        sound = host.empty() || split_authority(host).has_value();  // empty: a target without authority
    }
    if (sound) return std::nullopt;
    return text_reply(Status::bad_request, "Bad request: a request names its host in one Host header");
}

std::optional<Response> take_absolute_target(Request& request) {
    std::string_view target = request.target();
    auto scheme = uri_scheme(target);
    if (!scheme) return std::nullopt;
    std::string_view rest = target.substr(scheme->size() + 1);
    bool web = equals_ignoring_ascii_case(*scheme, "http") || equals_ignoring_ascii_case(*scheme, "https");
    if (!web || !rest.starts_with("//")) return text_reply(Status::bad_request, "Bad request: the target is no http address");
    rest.remove_prefix(2);
    auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    // Copied, since `rest` views the target that request.target() overwrites below.
    std::string authority(rest.substr(0, authority_end));
    if (!split_authority(authority)) return text_reply(Status::bad_request, "Bad request: the target names no host");
    std::string origin_form(rest.substr(authority_end));
    if (!origin_form.starts_with('/')) origin_form.insert(0, "/");
    request.target(origin_form);
    // set() replaces every Host field with this one, so refuse_bad_host can see duplicates only if
    // it runs before this.
    request.set(bhttp::field::host, authority);
    return std::nullopt;
}

std::optional<Response> refuse_cross_site(const RequestContext& ctx) {
    const Request& request = ctx.request;
    // A WebSocket upgrade is a GET, so the method alone would let it pass unchecked.
    if (!is_state_changing(request.method()) && !beast::websocket::is_upgrade(request)) return std::nullopt;
    auto origin = request.find(bhttp::field::origin);
    if (origin == request.end()) return std::nullopt;
    auto host = request.find(bhttp::field::host);
    // find() gives the first field of a name only; with two of either, the comparison would say
    // nothing about the second, so such a request is refused.
    bool one_each = request.count(bhttp::field::origin) == 1 && request.count(bhttp::field::host) == 1;
    if (one_each && host != request.end() && origin_matches_host(origin->value(), host->value())) return std::nullopt;
    constexpr std::string_view why = "Refused: the request comes from a page of another site";
    if (ctx.path.starts_with("/api/")) return json_error_str(Status::forbidden, why);
    return text_reply(Status::forbidden, std::string(why));
}

std::optional<Response> refuse_non_json_body(const RequestContext& ctx, BodyKind body) {
    if (body != BodyKind::json || !is_state_changing(ctx.request.method())) return std::nullopt;
    auto type = ctx.request.find(bhttp::field::content_type);
    if (type == ctx.request.end() || is_json_content_type(type->value())) return std::nullopt;
    return text_reply(Status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
}

}  // namespace vorn::http
