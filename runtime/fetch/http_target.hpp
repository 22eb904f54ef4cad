// Where a request goes: the URL's parts as a connection needs them, which proxy applies to it
// (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and the NO_PROXY exceptions), the form of the request
// target, and the checks a request passes before any connection opens (method and header
// tokens, the Fetch standard's bad ports). Pure rules: no sockets, no failures thrown.
#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view_base.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii_text.hpp"

namespace vorn::fetch {

// Proxies as the usual environment variables give them (upper case first, then lower case):
// HTTP_PROXY for http URLs, HTTPS_PROXY for https URLs, ALL_PROXY for both, NO_PROXY exceptions.
struct ProxySettings {
    std::string http;   // proxy URL for "http:" requests, empty for none
    std::string https;  // proxy URL for "https:" requests, empty for none
    std::vector<std::string> no_proxy;  // host names (suffix match), IP addresses, or "*"

    static ProxySettings from_environment();
    // The proxy URL for a request to scheme://host, or empty when it goes direct.
    std::string proxy_for(std::string_view scheme, std::string_view host) const;
};

// Whether a method text is an HTTP token (RFC 9110): standard and extension methods alike.
bool is_method_token(std::string_view method);

// Header values may not carry line breaks or NUL: those would let a value start a new header.
bool is_field_value(std::string_view value);

// The Fetch standard's bad ports: a fetch to one of them fails without connecting.
bool is_bad_port(unsigned port);

// The port a URL names, or its scheme's default (http/ws 80, https/wss 443, ftp 21); nullopt when
// the URL doesn't parse or has neither.
std::optional<unsigned> url_port(std::string_view url);

// A request's URL as browsers and Node take it: characters that a strict URI may not hold in its
// path, query or fragment ("[", "]", "|", a space, ...) are sent percent-encoded instead of refused.
std::optional<boost::urls::url> parse_request_url(std::string_view text);

// Where to connect for a URL: bare host (IPv6 without brackets), port, and the Host header.
struct Target {
    std::string scheme;
    std::string host;
    unsigned port = 0;
    std::string host_header;
    bool tls() const { return scheme == "https"; }
};

Target target_of(const boost::urls::url_view_base& url);

bool same_origin(const boost::urls::url_view_base& a, const boost::urls::url_view_base& b);

// The URL as the response reports it: lower-case scheme and host, no default port, "/" for an
// empty path, no fragment.
std::string normalized_text(boost::urls::url url);

// How a request reaches its target: directly, through a plain HTTP proxy that gets the absolute
// URL, or (https through a proxy) through a CONNECT tunnel opened for its one request.
struct Route {
    std::string proxy_text;                   // the proxy URL ("http://" added when it names none), empty when direct
    std::optional<boost::urls::url> proxy;    // the parsed proxy, absent when direct
    std::string request_target;               // origin form, or the absolute form for a plain proxy
    std::optional<std::string> proxy_auth;    // Proxy-Authorization for a plain proxy with credentials
    bool tunnel = false;                      // https through the proxy: CONNECT first
};

// The route to `target` under `proxies`; nullopt when the proxy that applies is not a plain HTTP
// proxy URL.
std::optional<Route> route_to(const ProxySettings& proxies, const boost::urls::url& url, const Target& target);

// "Basic ..." for the user and password of a proxy URL.
std::string basic_credentials(const boost::urls::url_view_base& proxy);

}  // namespace vorn::fetch
