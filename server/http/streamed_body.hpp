// Routes that take their request body a piece at a time instead of whole in memory (uploads of
// hundreds of megabytes). The route's handler pulls the pieces; the route's body limit still holds.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "server/http/http_types.hpp"

namespace vorn::http {

class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Reads the next piece of the body into `into`: its size, or 0 at the body's end. Throws when
    // the peer fails or is too slow, or when the body outgrows the route's limit.
    virtual asio::awaitable<std::size_t> read_some(asio::mutable_buffer into) = 0;
};

// The connection's one timer: `start` sets the limit of the read or write that follows, `lift` ends
// it once that read or write is done (while the server itself is at work no limit applies).
struct TimeLimit {
    std::function<void(std::chrono::steady_clock::duration)> start;
    std::function<void()> lift;
};

// Sends "100 Continue" to a client that asked for it before sending its body.
using SendContinue = std::function<asio::awaitable<beast::error_code>()>;

// Runs a streamed route's handler on a request whose header `parser` has read. A handler may
// answer before it read the whole body (a refusal); then the connection is not reused. A body that
// breaks its framing is answered 400. `send_continue`, when set, is called before the body's first
// read: a handler that refuses before reading sends its answer alone.
// The reply, or nullopt when the connection failed and nothing can be answered.
struct StreamedReply {
    Response response;
    bool body_read = false;  // the body was read to its end: the connection may be kept
};
asio::awaitable<std::optional<StreamedReply>> run_streamed_route(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                                                 bhttp::request_parser<bhttp::string_body>& parser,
                                                                 const StreamedHandler& handler, std::size_t body_limit,
                                                                 RequestContext& ctx, const TimeLimit& limit,
                                                                 std::chrono::steady_clock::duration body_progress,
                                                                 SendContinue send_continue);

// Sends `res` (its head only) with `source` as its body, a bounded piece at a time; with `head_only`
// only the head. Each write must be taken within `write_progress`. True when all of it was sent.
asio::awaitable<bool> send_streamed_reply(asio::ip::tcp::socket& socket, Response res, const ReplyBodySource& source,
                                          bool keep_alive, bool head_only, const TimeLimit& limit,
                                          std::chrono::steady_clock::duration write_progress);

}  // namespace vorn::http
