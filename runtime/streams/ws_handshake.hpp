// The pure parts of a driver WebSocket's opening handshake: where to connect, which of the
// driver's headers go on the request, the subprotocol check of the response, and the texts the
// drivers see for the client library's failures.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

using WsHeaderList = std::vector<std::pair<std::string, std::string>>;

// Where a ws:// or wss:// URL points and what the upgrade request asks for.
struct WsTarget {
    std::string host;         // brackets of an IPv6 literal removed
    std::uint16_t port = 80;  // explicit, else 443 for wss and 80 for ws
    bool secure = false;
    std::string host_header;  // the authority's host and port as written
    std::string resource;     // path and query, "/" when the path is empty
};

// Nothing when the text is not an absolute ws/wss URL with a host.
std::optional<WsTarget> parse_ws_url(std::string_view url);

// RFC 7230 token characters only.
bool valid_header_name(std::string_view name);
// No control byte other than tab, no DEL; bytes from 0x80 are allowed.
bool valid_header_value(std::string_view value);

// The driver's headers that may go on the request, in order; then "Sec-WebSocket-Protocol" with
// the offered subprotocols joined by ", " when there are any and the joined value is valid.
WsHeaderList request_headers(const WsHeaderList& driver_headers, const std::vector<std::string>& protocols);

// The protocol error text when the response's subprotocol does not fit what was offered.
std::optional<std::string> subprotocol_mismatch(const std::vector<std::string>& offered,
                                                const std::optional<std::string>& selected);

// The selected subprotocol as the driver sees it: only visible ASCII and tab, else empty.
std::string visible_protocol(const std::optional<std::string>& selected);

// Text of a handshake, read or write failure of the client library, in its top-level forms
// ("IO error: ...", "WebSocket protocol error: ...", "Space limit exceeded: ...", ...).
std::string ws_error_text(const boost::system::error_code& ec);

// Read failures that end an open socket quietly (close 1006 without "error"): the peer went away.
bool is_quiet_read_end(const boost::system::error_code& ec);

}  // namespace vorn
