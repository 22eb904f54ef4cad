// A subscription's push endpoint: an https URL with a host, and the parts a request to it needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vorn {

struct PushEndpoint {
    std::string host;         // to look up and to check the certificate against (IPv6 without brackets)
    std::uint16_t port = 443;
    std::string target;       // path and query, as sent on the request line
    std::string host_header;  // host and, when given, port, as the URL writes them
    std::string origin;       // "https://" host, and ":" port unless 443: the VAPID audience
};

// The endpoint, or why the text is not one: the URL parser's words, or that it isn't https with a host.
std::variant<PushEndpoint, std::string> parse_push_endpoint(std::string_view url);

// What a page is told when its subscription's endpoint is refused.
inline constexpr std::string_view PUSH_ENDPOINT_REFUSED = "endpoint must be an https:// address of a public host";

// Whether a subscription with this endpoint may be stored: an https URL whose host is not written
// as an address of this machine or its network (a literal address, also in the old numeric forms a
// name lookup takes, or "localhost"). Names are looked up, and checked again, only when a push goes
// out. `allow_loopback`: tests only.
bool is_storable_push_endpoint(std::string_view url, bool allow_loopback);

}  // namespace vorn
