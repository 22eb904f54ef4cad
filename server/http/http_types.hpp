// What a route handler sees of a request and gives back. Plain HTTP/1.1 on Boost.Beast.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;
using Verb = bhttp::verb;
using Status = bhttp::status;

// A handler reads at most this much of a body unless its route says otherwise.
constexpr std::size_t DEFAULT_BODY_LIMIT = 2 * 1024 * 1024;

// A reply body too big to hold in memory, read in pieces as it is sent: `read` fills the buffer
// and returns how much it put there (0 only when the source ended early).
struct ReplyBodySource {
    std::uint64_t length = 0;
    std::function<asio::awaitable<std::size_t>(asio::mutable_buffer)> read;
};

struct RequestContext {
    Request request;          // head, and the whole body once the route's limit allowed it
    std::string path;         // the target without its query, as sent
    std::string query;        // after "?", without it
    std::vector<std::pair<std::string, std::string>> params;  // "{id}" segments, percent-decoded
    asio::ip::tcp::endpoint client;
    // Set by a handler that answers with a body read in pieces: the response carries the head only.
    std::shared_ptr<ReplyBodySource> reply_body;

    const std::string& param(std::string_view name) const {
        static const std::string none;
        for (auto& [k, v] : params)
            if (k == name) return v;
        return none;
    }
    // First value of a header, or "" when absent.
    std::string header(bhttp::field f) const { return std::string(request[f]); }
};

using Handler = std::function<asio::awaitable<Response>(RequestContext&)>;

// WebSocket routes take over the connection; the stream still holds any bytes read ahead.
using UpgradeHandler = std::function<asio::awaitable<void>(beast::tcp_stream, beast::flat_buffer, RequestContext)>;

// The session gate looks at the request head before any body is read: nullopt lets it through.
using Gate = std::function<asio::awaitable<std::optional<Response>>(const RequestContext&)>;

class BodyReader;
// A handler that pulls its request body a piece at a time (server/http/streamed_body.hpp).
using StreamedHandler = std::function<asio::awaitable<Response>(RequestContext&, BodyReader&)>;

// What a route takes as its body: JSON (a body declared as anything else is refused before the route
// runs), or bytes of any kind, which the route reads or ignores as it knows.
enum class BodyKind { json, any };

struct Route {
    Verb method;           // a GET route answers HEAD too
    std::string pattern;   // exact path; "{name}" matches one segment
    Handler handler;       // set for plain routes
    UpgradeHandler upgrade;  // set for WebSocket routes
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    StreamedHandler streamed;  // set instead of `handler` for routes that take their body in pieces
    BodyKind body = BodyKind::json;
};

}  // namespace vorn::http
