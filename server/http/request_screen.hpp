// Checks every request passes before a route sees it: it names its host as HTTP/1.1 asks, a page
// of another site may not change anything or open a socket with the signed-in browser's cookie,
// and a route that takes JSON takes no other kind of body (a form or a "no-cors" fetch can send
// text without asking). All look at the request's head only.
#pragma once

#include <optional>
#include <string_view>

#include "server/http/http_types.hpp"

namespace vorn::http {

// True when `origin` (an Origin header: scheme "://" host [":" port]) names the host and port of
// `host` (a Host header: host [":" port]). Either scheme may front the server (a proxy may add
// TLS); a missing port is the scheme's default. Host names compare without regard to case.
bool origin_matches_host(std::string_view origin, std::string_view host);

// 400 for a request with more than one Host header, with one that names no host [":" port], or an
// HTTP/1.1 request without one. An empty Host is sound: the target may name no host.
std::optional<Response> refuse_bad_host(const Request& request);

// A target in absolute form ("http://host:port/path?query", as clients address a proxy) is served
// as its path and query, and the host it names stands in for the Host header (in the origin check
// too). 400 when the target is in absolute form but no http or https address with a sound host.
std::optional<Response> take_absolute_target(Request& request);

// 403 for a state-changing request (any method but GET, HEAD and OPTIONS) or a WebSocket upgrade
// whose Origin header is there and names another origin. Requests without an Origin (command-line
// clients, scripts, devices) pass.
std::optional<Response> refuse_cross_site(const RequestContext& ctx);

// 415 for a state-changing request to a route that takes JSON whose Content-Type is there and
// isn't JSON. Asked once the request's route is known (`body` is what it takes). A request without
// a Content-Type passes: its body is read as JSON anyway.
std::optional<Response> refuse_non_json_body(const RequestContext& ctx, BodyKind body);

}  // namespace vorn::http
