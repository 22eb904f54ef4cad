/*
 * Joins a route's handler to the connection in both directions, a piece at a time. For requests,
 * the handler pulls body pieces through a BodyReader, whose failures travel as exceptions through
 * the handler to run_streamed_route, which turns them into an answer or gives the connection up.
 * For replies, send_streamed_reply writes the head and then pumps the source. The time limit is
 * started and lifted around each single read or write, so it bounds a stall, not the whole
 * transfer.
 */
#include "server/http/streamed_body.hpp"

#include <algorithm>
#include <vector>

#include "server/http/reply.hpp"
#include "server/http/request_framing.hpp"

namespace vorn::http {

namespace {

// Thrown through the handler, which can't answer either: the server does. Not std::exceptions, so a
// handler's catch of those lets them pass.
struct BodyTooLarge {};
struct MalformedBody {};

constexpr std::size_t BODY_READ = 64 * 1024;

// Holds references to all but `progress_` and `send_continue_`, so it must not outlive the
// run_streamed_route call that makes it.
class ParserBodyReader final : public BodyReader {
public:
    ParserBodyReader(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                     bhttp::request_parser<bhttp::buffer_body>& parser, const TimeLimit& limit,
                     std::chrono::steady_clock::duration progress, SendContinue send_continue)
        : socket_(socket), buffer_(buffer), parser_(parser), limit_(limit), progress_(progress),
          send_continue_(std::move(send_continue)) {
        // Reads take what the buffer has room for: the few KiB a header needed would mean a read
        // and a wait for every few KiB of a body of hundreds of MiB.
        buffer_.reserve(BODY_READ);
    }

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer into) override {
        // A request without a body is done already and gets no "100 Continue". The exchange
        // empties the function before it runs, so it is sent once at most.
        if (send_continue_ && !parser_.is_done()) {
            auto sending = std::exchange(send_continue_, nullptr);
            if (auto ec = co_await sending()) throw boost::system::system_error(ec);
        }
        // A read may take in framing alone, such as a chunk's size line, and yield no body bytes.
        // Returning 0 then would look like the body's end, so it reads on.
        while (!parser_.is_done()) {
            auto& body = parser_.get().body();
            body.data = into.data();
            body.size = into.size();
            limit_.start(progress_);
            auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
            limit_.lift();
            // The parser has filled `into`, which is success here; the next call offers fresh
            // room.
            if (ec == bhttp::error::need_buffer) ec = {};
            // Tested before is_malformed_message, so an oversized body gets its own answer
            // whatever that function makes of this code.
            if (ec == bhttp::error::body_limit) throw BodyTooLarge{};
            if (is_malformed_message(ec)) throw MalformedBody{};
            if (ec) throw boost::system::system_error(ec);
            // The parser leaves the unused room in body.size: with 65536 offered and 61440 left,
            // 4096 bytes came.
            std::size_t got = into.size() - body.size;
            if (got > 0) co_return got;
        }
        co_return 0;
    }

private:
    asio::ip::tcp::socket& socket_;
    beast::flat_buffer& buffer_;
    bhttp::request_parser<bhttp::buffer_body>& parser_;
    const TimeLimit& limit_;
    std::chrono::steady_clock::duration progress_;
    SendContinue send_continue_;
};

}  // namespace

asio::awaitable<std::optional<StreamedReply>> run_streamed_route(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                                                 bhttp::request_parser<bhttp::string_body>& parser,
                                                                 const StreamedHandler& handler, std::size_t body_limit,
                                                                 RequestContext& ctx, const TimeLimit& limit,
                                                                 std::chrono::steady_clock::duration body_progress,
                                                                 SendContinue send_continue) {
    // A declared length over the limit is refused before the handler runs. A chunked body declares
    // none, so only the parser's limit below can catch it, while reading.
    if (auto len = parser.content_length(); len && *len > body_limit) co_return StreamedReply{body_too_large(), false};
    // Only the header has been read: the body parser takes over from here.
    bhttp::request_parser<bhttp::buffer_body> body_parser{std::move(parser)};
    body_parser.body_limit(body_limit);
    ParserBodyReader reader(socket, buffer, body_parser, limit, body_progress, std::move(send_continue));
    std::optional<Response> response;
    try {
        response = co_await handler(ctx, reader);
    } catch (const BodyTooLarge&) {
        response = body_too_large();
    } catch (const MalformedBody&) {
        response = malformed_body();
    } catch (const boost::system::system_error&) {
        co_return std::nullopt;  // the peer went away or stalled mid-body
    } catch (const std::exception& e) {
        response = text_reply(Status::internal_server_error, e.what());
    }
    // is_done() is false when the handler answered early or the body was refused midway. A chunked
    // body counts as read only once its final chunk is parsed too.
    co_return StreamedReply{std::move(*response), body_parser.is_done()};
}

asio::awaitable<bool> send_streamed_reply(asio::ip::tcp::socket& socket, Response res, const ReplyBodySource& source,
                                          bool keep_alive, bool head_only, const TimeLimit& limit,
                                          std::chrono::steady_clock::duration write_progress) {
    static constexpr std::size_t PIECE = 64 * 1024;
    res.version(11);
    res.keep_alive(keep_alive);
    res.body().clear();
    // Set before the `head_only` return, so a head sent alone still announces the full body's
    // length.
    res.content_length(source.length);
    bhttp::response_serializer<bhttp::string_body> head{res};
    limit.start(write_progress);
    auto [ec, n] = co_await bhttp::async_write_header(socket, head, asio::as_tuple(asio::use_awaitable));
    limit.lift();
    if (ec) co_return false;
    if (head_only) co_return true;
    // A 10-byte source gets a 10-byte buffer; with length 0 the loop never runs and the head is
    // the whole reply.
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, source.length)));
    for (std::uint64_t left = source.length; left > 0;) {
        // A source of 150000 bytes goes out as 65536, 65536 and 18928.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
        std::size_t got = 0;
        try {
            got = co_await source.read(asio::buffer(piece.data(), want));
        } catch (const std::exception&) {
            got = 0;
        }
        // The source ended before the length the head promised: only closing tells the peer.
        if (got == 0) co_return false;
        limit.start(write_progress);
        auto [wec, written] = co_await asio::async_write(socket, asio::buffer(piece.data(), got), asio::as_tuple(asio::use_awaitable));
        limit.lift();
        if (wec) co_return false;
        // async_write sends all `got` bytes or reports an error, so `got` is what went out. `left`
        // is unsigned: a source must not report more than `want`.
        left -= got;
    }
    co_return true;
}

}  // namespace vorn::http
