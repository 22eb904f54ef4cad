/*
 * Sends one push message as an HTTPS POST inside a coroutine and reports either the response's
 * status or a text saying at which stage it failed. One absolute deadline, taken at the start,
 * bounds the lookup and then, through the stream's own timer, the connect, handshake, write and
 * read. The addresses that were checked are the very ones handed to the connect, so no second
 * lookup can slip in between.
 */
#include "server/push/push_request.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "runtime/tcp/resolve_until.hpp"
#include "server/push/push_address.hpp"

namespace vorn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// With this token an operation yields its error code as the first tuple element instead of
// throwing, so failures can be turned into texts.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;  // push services answer with a short head
constexpr const char* kTimedOut = "operation timed out";

bool timed_out(const boost::system::error_code& ec) {
    return ec == beast::error::timeout || ec == asio::error::timed_out;
}

}  // namespace

asio::awaitable<PushAnswer> send_push_request(const tls::TlsClientConfig& tls, const PushEndpoint& endpoint,
                                              std::string authorization, Bytes body, std::chrono::milliseconds limit,
                                              bool allow_loopback) {
    auto ex = co_await asio::this_coro::executor;
    auto deadline = asio::steady_timer::clock_type::now() + limit;

    auto [rec, results] = co_await async_resolve_until(ex, endpoint.host, std::to_string(endpoint.port), deadline, kTuple);
    if (timed_out(rec)) co_return PushAnswer{0, kTimedOut};
    if (rec) co_return PushAnswer{0, "dns error: " + rec.message()};
    // The connect below may try every address of the lookup: each must be public, whatever the
    // endpoint looked like when it was stored (a name can point anywhere, and change).
    for (const auto& entry : results)
        if (!is_allowed_push_address(entry.endpoint().address(), allow_loopback))
            co_return PushAnswer{0, "the endpoint's host is not a public address"};

    beast::ssl_stream<beast::tcp_stream> stream(ex, tls.context());
    auto& lowest = beast::get_lowest_layer(stream);
    // Set once, before the connect: the expiry stays in force for the later operations on this
    // stream, so slow stages use up each other's time. With a limit of 15 s and 4 s spent on the
    // lookup, 11 s are left for the rest.
    lowest.expires_at(deadline);
    auto [cec, ignored_endpoint] = co_await lowest.async_connect(results, kTuple);
    (void)ignored_endpoint;
    if (timed_out(cec)) co_return PushAnswer{0, kTimedOut};
    if (cec) co_return PushAnswer{0, "error trying to connect: " + cec.message()};

    // Must precede the handshake, and gets the bare host rather than host_header, which may carry
    // a port or brackets.
    if (std::string failed = tls::prepare_tls_stream(stream, tls, endpoint.host); !failed.empty())
        co_return PushAnswer{0, failed};
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (timed_out(hec)) co_return PushAnswer{0, kTimedOut};
    if (hec) co_return PushAnswer{0, "error trying to connect: " + tls::tls_stream_failure_text(stream, hec)};

    bhttp::request<bhttp::vector_body<std::uint8_t>> request{bhttp::verb::post, endpoint.target, 11};
    request.set(bhttp::field::host, endpoint.host_header);
    request.set("TTL", "86400");
    request.set("Urgency", "high");
    request.set(bhttp::field::content_encoding, "aes128gcm");
    request.set(bhttp::field::content_type, "application/octet-stream");
    request.set(bhttp::field::authorization, authorization);
    request.body() = std::move(body);
    // Derives Content-Length from the body, so it has to come after the body is moved in.
    request.prepare_payload();
    auto [wec, written] = co_await bhttp::async_write(stream, request, kTuple);
    (void)written;
    if (timed_out(wec)) co_return PushAnswer{0, kTimedOut};
    if (wec) co_return PushAnswer{0, "error sending request: " + wec.message()};

    // Only the status matters; the body (if any) is left unread and the connection closed.
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    auto [hrec, read] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    (void)read;
    boost::system::error_code ignored;
    // Closed before the result is looked at, so both outcomes drop the connection, without a TLS
    // shutdown; a close error goes to its own variable and can't replace hrec.
    lowest.socket().close(ignored);
    if (timed_out(hrec)) co_return PushAnswer{0, kTimedOut};
    if (hrec) co_return PushAnswer{0, "error reading response: " + hrec.message()};
    co_return PushAnswer{parser.get().result_int(), {}};
}

}  // namespace vorn
