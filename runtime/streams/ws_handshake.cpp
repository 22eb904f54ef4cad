#include "runtime/streams/ws_handshake.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

#include "common/ascii_text.hpp"
#include "common/port.hpp"

namespace vorn {

namespace websocket = boost::beast::websocket;

namespace {

}  // namespace

std::optional<WsTarget> parse_ws_url(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    const auto& url = *parsed;
    WsTarget target;
    auto scheme = url.scheme();
    if (equals_ignoring_ascii_case(scheme, "wss"))
        target.secure = true;
    else if (!equals_ignoring_ascii_case(scheme, "ws"))
        return std::nullopt;
    std::string host(url.encoded_host());
    while (!host.empty() && host.front() == '[') host.erase(0, 1);
    while (!host.empty() && host.back() == ']') host.pop_back();
    if (host.empty()) return std::nullopt;
    target.host = host;
    if (url.has_port() && !url.port().empty()) {
        auto port = parse_port(url.port());
        if (!port) return std::nullopt;
        target.port = *port;
    } else {
        target.port = target.secure ? 443 : 80;
    }
    target.host_header = std::string(url.encoded_host_and_port());
    target.resource = std::string(url.encoded_path());
    if (target.resource.empty()) target.resource = "/";
    if (url.has_query()) target.resource += "?" + std::string(url.encoded_query());
    return target;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    static constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
    return std::all_of(name.begin(), name.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || specials.find(c) != std::string_view::npos;
    });
}

bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Without the cast, bytes from 0x80 would be negative where char is signed and would count
        // as control bytes.
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7F;
    });
}

WsHeaderList request_headers(const WsHeaderList& driver_headers, const std::vector<std::string>& protocols) {
    WsHeaderList out;
    // An invalid header is dropped without an error and the rest still go out. Repeated names are
    // kept as separate entries.
    for (const auto& [name, value] : driver_headers)
        if (valid_header_name(name) && valid_header_value(value)) out.emplace_back(name, value);
    if (!protocols.empty()) {
        std::string joined = protocols.front();
        for (std::size_t i = 1; i < protocols.size(); ++i) joined += ", " + protocols[i];
        if (valid_header_value(joined)) out.emplace_back("Sec-WebSocket-Protocol", joined);
    }
    return out;
}

std::optional<std::string> subprotocol_mismatch(const std::vector<std::string>& offered,
                                                const std::optional<std::string>& selected) {
    std::string_view prefix = "WebSocket protocol error: SubProtocol error: ";
    // With nothing offered, only a missing selection is right; with an offer, the server must pick
    // one of its entries, compared with case.
    if (offered.empty()) {
        if (selected) return std::string(prefix) + "Server sent a subprotocol but none was requested";
        return std::nullopt;
    }
    if (!selected) return std::string(prefix) + "Server sent no subprotocol";
    if (std::find(offered.begin(), offered.end(), *selected) == offered.end())
        return std::string(prefix) + "Server sent an invalid subprotocol";
    return std::nullopt;
}

std::string visible_protocol(const std::optional<std::string>& selected) {
    if (!selected) return {};
    bool visible = std::all_of(selected->begin(), selected->end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u >= 0x20 && u <= 0x7E) || u == '\t';
    });
    return visible ? *selected : std::string{};
}

std::string ws_error_text(const boost::system::error_code& ec) {
    // This value and the size errors belong to the websocket category, so they must be tested
    // before the category check below, which would label them protocol errors.
    if (ec == websocket::error::closed) return "Connection closed normally";
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
        return "Space limit exceeded: Message too long: " + ec.message();
    if (ec == websocket::error::bad_frame_payload) return "UTF-8 encoding error: " + ec.message();
    // Shares its category with malformed HTTP, so it too has to come before the category check to
    // count as an IO error.
    if (ec == boost::beast::http::error::end_of_stream) return "IO error: " + ec.message();
    // Every other websocket failure, and an upgrade response that is not valid HTTP.
    if (ec.category() == make_error_code(websocket::error::closed).category() ||
        ec.category() == make_error_code(boost::beast::http::error::end_of_stream).category())
        return "WebSocket protocol error: " + ec.message();
    if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor)
        return "Trying to work with closed connection";
    return "IO error: " + ec.message();
}

bool is_quiet_read_end(const boost::system::error_code& ec) {
    if (ec == websocket::error::closed) return true;
    // Other websocket errors mean the peer broke the protocol or a limit, so the driver should
    // hear of them. The closed test comes first because it has the same category.
    if (ec.category() == make_error_code(websocket::error::closed).category()) return false;
    return true;  // end of stream, reset, broken pipe, TLS truncation: the connection went away
}

}  // namespace vorn
