/*
 * Sends one last plain answer on the stream and closes it, whether or not the write succeeded.
 */
#include "server/http/refuse_upgrade.hpp"

#include "server/http/reply.hpp"

namespace vorn::http {

asio::awaitable<void> refuse_upgrade(beast::tcp_stream& stream, Status status, const std::string& text,
                                     std::chrono::steady_clock::duration write_limit) {
    Response res = text_reply(status, text);
    res.version(11);
    res.keep_alive(false);
    res.prepare_payload();
    stream.expires_after(write_limit);
    // as_tuple returns a failure or timeout as a value instead of throwing, so the shutdown and
    // close below still run.
    co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    stream.close();
}

}  // namespace vorn::http
