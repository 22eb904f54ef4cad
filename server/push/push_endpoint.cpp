#include "server/push/push_endpoint.hpp"

#include <arpa/inet.h>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <optional>

#include "common/ascii_text.hpp"
#include "common/port.hpp"
#include "server/push/push_address.hpp"

namespace vorn {

namespace urls = boost::urls;

namespace {

// Letters, digits, "-", "_" and dots: what a name lookup takes as written (the host is lower-cased by now).
bool is_plain_name(std::string_view host) {
    for (char c : host) {
        bool ok = is_ascii_alnum(c) || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return !host.empty();
}

// The address a host text stands for without a name lookup: an IP literal, or one of the numeric
// forms the system's lookup reads as an IPv4 address ("127.1", "2130706433", "0x7f.1").
std::optional<boost::asio::ip::address> literal_address(const std::string& host) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    if (!ec) return address;
    in_addr numeric{};
    if (::inet_aton(host.c_str(), &numeric) == 1) return boost::asio::ip::address_v4(ntohl(numeric.s_addr));
    return std::nullopt;
}

// "localhost" and the names below it (RFC 6761), with or without the root's dot.
bool is_localhost_name(std::string host) {
    if (!host.empty() && host.back() == '.') host.pop_back();
    return host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"));
}

}  // namespace

std::variant<PushEndpoint, std::string> parse_push_endpoint(std::string_view text) {
    auto parsed = urls::parse_absolute_uri(text);
    if (!parsed) return parsed.error().message();
    const urls::url_view& url = *parsed;
    // Messages go out encrypted, but the VAPID token and the endpoint's secret path would not.
    if (url.scheme_id() != urls::scheme::https) return std::string("the endpoint is not an https URL");
    if (!url.has_authority() || url.encoded_host().empty()) return std::string("the endpoint has no host");
    if (url.has_userinfo()) return std::string("the endpoint carries a user name");

    if (url.host_type() == urls::host_type::ipvfuture) return std::string("the endpoint's host is not a plain name");
    PushEndpoint out;
    out.host = ascii_lower(url.host_address());
    if (url.host_type() == urls::host_type::name && !is_plain_name(out.host))
        return std::string("the endpoint's host is not a plain name");
    if (url.has_port()) {
        auto port = parse_port(std::string_view(url.port()));
        if (!port || *port == 0) return std::string("the endpoint's port is not a port");
        out.port = *port;
    }
    std::string host_text = url.host_type() == urls::host_type::ipv6 ? "[" + out.host + "]" : out.host;
    out.host_header = url.has_port() ? host_text + ":" + std::string(url.port()) : host_text;
    out.origin = "https://" + host_text + (out.port == 443 ? "" : ":" + std::to_string(out.port));
    out.target = std::string(url.encoded_path());
    if (out.target.empty()) out.target = "/";
    if (url.has_query()) out.target += "?" + std::string(url.encoded_query());
    return out;
}

bool is_storable_push_endpoint(std::string_view url, bool allow_loopback) {
    auto parsed = parse_push_endpoint(url);
    const PushEndpoint* endpoint = std::get_if<PushEndpoint>(&parsed);
    if (!endpoint) return false;
    if (is_localhost_name(endpoint->host)) return allow_loopback;
    if (auto address = literal_address(endpoint->host)) return is_allowed_push_address(*address, allow_loopback);
    return true;
}

}  // namespace vorn
