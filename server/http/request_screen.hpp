// Checks every request passes before a route sees it: a page of another site may not change
// anything or open a socket with the signed-in browser's cookie, and a route that takes JSON
// takes no other kind of body (a form or a "no-cors" fetch can send text without asking).
// Both only compare views of the request's headers.
#pragma once

#include <optional>
#include <string_view>

#include "server/http/http_types.hpp"

namespace vorn::http {

// True when `origin` (an Origin header: scheme "://" host [":" port]) names the host and port of
// `host` (a Host header: host [":" port]). Either scheme may front the server (a proxy may add
// TLS); a missing port is the scheme's default. Host names compare without regard to case.
bool origin_matches_host(std::string_view origin, std::string_view host);

// 403 for a state-changing request (any method but GET, HEAD and OPTIONS) or a WebSocket upgrade
// whose Origin header is there and names another origin. Requests without an Origin (command-line
// clients, scripts, devices) pass.
std::optional<Response> refuse_cross_site(const RequestContext& ctx);

// 415 for a state-changing request to a route that takes JSON whose Content-Type is there and
// isn't JSON. Asked once the request's route is known. A request without a Content-Type passes:
// its body is read as JSON anyway.
std::optional<Response> refuse_non_json_body(const RequestContext& ctx);

}  // namespace vorn::http
