/*
 * Works out from a URL and the proxy settings where a request connects and what it asks for there.
 * parse_request_url makes the URL, target_of draws host, port and Host header from it, and
 * route_to combines both with ProxySettings to choose between a direct connection, a plain proxy
 * and a tunnel. The environment is read only in from_environment; the other functions work from
 * their arguments. Schemes and hosts are compared in lower case, so the text must be lowered
 * before it reaches default_port or the NO_PROXY matching. Unusable URLs and proxies come back as
 * nullopt.
 */
#include "runtime/fetch/http_target.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "runtime/host/encoding.hpp"

namespace vorn::fetch {

namespace asio = boost::asio;
namespace urls = boost::urls;

namespace {

// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7F can be.
bool is_tchar(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A variable that is set but empty counts as unset, so the lower-case name is still tried.
std::string env(const char* upper, const char* lower_name) {
    if (const char* v = std::getenv(upper); v && *v) return v;
    if (const char* v = std::getenv(lower_name); v && *v) return v;
    return {};
}

// Compares exactly, so the scheme must already be lower case. 0 stands for "no default known".
unsigned default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return 0;
}

// Expects a lower-case host, with IPv6 unbracketed as target_of gives it; only the entry is
// lowered and trimmed here.
bool no_proxy_matches(const std::string& entry_raw, std::string_view host) {
    std::string entry = ascii_lower(entry_raw);
    while (!entry.empty() && entry.front() == ' ') entry.erase(entry.begin());
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (entry.empty()) return false;
    if (entry == "*") return true;
    boost::system::error_code ec;
    // From here on, ec set means that the host is a name and not an IP address.
    auto address = asio::ip::make_address(std::string(host), ec);
    if (entry.find('/') != std::string::npos) {  // an address range
        if (ec) return false;
        boost::system::error_code nec;
        if (address.is_v4()) {
            auto net = asio::ip::make_network_v4(entry, nec);
            return !nec && asio::ip::network_v4(address.to_v4(), net.prefix_length()).canonical() == net.canonical();
        }
        auto net = asio::ip::make_network_v6(entry, nec);
        return !nec && asio::ip::network_v6(address.to_v6(), net.prefix_length()).canonical() == net.canonical();
    }
    // ".example.com" and "example.com" therefore behave alike: both cover the host itself and its
    // subdomains.
    if (entry.front() == '.') entry.erase(entry.begin());
    if (host == entry) return true;
    // The added dot keeps "badexample.com" from matching "example.com". Addresses need the whole
    // text equal, so "0.0.1" does not cover 10.0.0.1.
    return !ec ? false : host.size() > entry.size() && host.ends_with("." + entry);
}

std::string origin_form_target(const urls::url_view_base& url) {
    // Appended piece by piece: GCC 12 takes "?" + text for an overlapping copy (-Wrestrict).
    std::string target(url.encoded_path());
    if (target.empty()) target.push_back('/');
    if (url.has_query()) target.append("?").append(std::string_view(url.encoded_query()));
    return target;
}

}  // namespace

bool is_field_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

ProxySettings ProxySettings::from_environment() {
    ProxySettings s;
    std::string all = env("ALL_PROXY", "all_proxy");
    s.http = env("HTTP_PROXY", "http_proxy");
    s.https = env("HTTPS_PROXY", "https_proxy");
    if (s.http.empty()) s.http = all;
    if (s.https.empty()) s.https = all;
    std::string list = env("NO_PROXY", "no_proxy");
    // An empty item is skipped, so "a,,b" gives "a" and "b". At the last item comma becomes
    // list.size(), which moves start past the end and stops the loop.
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) s.no_proxy.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return s;
}

std::string ProxySettings::proxy_for(std::string_view scheme, std::string_view host) const {
    // Any scheme other than "https" uses the http proxy.
    const std::string& proxy = scheme == "https" ? https : http;
    if (proxy.empty()) return {};
    for (const auto& entry : no_proxy)
        if (no_proxy_matches(entry, host)) return {};
    return proxy;
}

bool is_method_token(std::string_view method) {
    return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Port 0 is in the list, so the 0 that target_of gives for a scheme without a default counts as
// bad too.
bool is_bad_port(unsigned port) {
    static constexpr unsigned kBad[] = {
        0,    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,
        53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,
        123,  135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,
        532,  540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049,
        3659, 4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080,
    };
    return std::find(std::begin(kBad), std::end(kBad), port) != std::end(kBad);
}

std::optional<boost::urls::url> parse_request_url(std::string_view text) {
    // A URL that is already strict is taken as it stands; the escaping below runs only after this
    // parse fails.
    if (auto parsed = urls::parse_uri(text)) return urls::url(*parsed);
    // Only what follows the authority is eased: a host or scheme that does not parse stays refused.
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    // The search starts behind "://", otherwise its slashes would be taken for the start of the
    // path.
    auto rest_start = text.find_first_of("/?#", scheme_end + 3);
    if (rest_start == std::string_view::npos) return std::nullopt;
    std::string eased(text.substr(0, rest_start));
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text.substr(rest_start)) {
        // "%" passes unchanged so that existing escapes are not escaped twice: "/a b%20c" becomes
        // "/a%20b%20c". A "%" without two hex digits makes the second parse fail.
        bool allowed = std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/?#%").find(char(c)) != std::string_view::npos;
        if (allowed) {
            eased += char(c);
        } else {
            eased += '%';
            eased += kHex[c >> 4];
            eased += kHex[c & 0xF];
        }
    }
    auto parsed = urls::parse_uri(eased);
    if (!parsed) return std::nullopt;
    return urls::url(*parsed);
}

std::optional<unsigned> url_port(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    if (parsed->has_port()) return parsed->port_number();
    unsigned port = default_port(ascii_lower(parsed->scheme()));
    if (port == 0) return std::nullopt;
    return port;
}

Target target_of(const urls::url_view_base& url) {
    Target t;
    t.scheme = ascii_lower(url.scheme());
    // Only names are lowered. host_address gives an IPv6 address without the brackets, which the
    // Host header gets back below.
    t.host = url.host_type() == urls::host_type::name ? ascii_lower(url.host()) : std::string(url.host_address());
    t.port = url.has_port() ? url.port_number() : default_port(t.scheme);
    t.host_header = url.host_type() == urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
    // A port is added only when it differs from the default: https on 8443 gives
    // "example.com:8443", while an explicit 443 is left out.
    if (url.has_port() && t.port != default_port(t.scheme)) t.host_header.append(":").append(std::to_string(t.port));
    return t;
}

bool same_origin(const urls::url_view_base& a, const urls::url_view_base& b) {
    Target x = target_of(a), y = target_of(b);
    return x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

std::string normalized_text(urls::url url) {
    url.normalize_scheme();
    url.normalize_authority();
    if (url.host_type() == urls::host_type::name) url.set_encoded_host(ascii_lower(url.encoded_host()));
    if (url.has_port() && url.port_number() == default_port(url.scheme())) url.remove_port();
    if (url.encoded_path().empty()) url.set_encoded_path("/");
    url.remove_fragment();
    return std::string(url.buffer());
}

// user() and password() return percent-decoded text, so "p%40ss" is encoded as "p@ss".
std::string basic_credentials(const urls::url_view_base& proxy) {
    std::string pair = std::string(proxy.user()) + ":" + std::string(proxy.password());
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size());
    return "Basic " + encoding::encode_base64(bytes, false);
}

// `target` must come from target_of on the same `url`: the proxy choice and the tunnel depend on
// it, the request target on `url`.
std::optional<Route> route_to(const ProxySettings& proxies, const urls::url& url, const Target& target) {
    Route route;
    route.request_target = origin_form_target(url);
    route.proxy_text = proxies.proxy_for(target.scheme, target.host);
    if (route.proxy_text.empty()) return route;
    // A setting such as "proxy.local:3128" would not parse as the intended URL without a scheme,
    // so http is assumed.
    if (route.proxy_text.find("://") == std::string::npos) route.proxy_text = "http://" + route.proxy_text;
    auto parsed = urls::parse_uri(route.proxy_text);
    // Only plain HTTP proxies.
    if (!parsed || ascii_lower(parsed->scheme()) != "http") return std::nullopt;
    route.proxy.emplace(*parsed);
    route.tunnel = target.tls();
    // A tunnel keeps the origin form set above and leaves proxy_auth unset; the proxy URL's user
    // and password remain in route.proxy.
    if (!route.tunnel) {
        urls::url absolute = url;  // a proxy gets the absolute form, without the fragment
        absolute.remove_fragment();
        route.request_target = std::string(absolute.buffer());
        if (route.proxy->has_userinfo()) route.proxy_auth = basic_credentials(*route.proxy);
    }
    return route;
}

}  // namespace vorn::fetch
