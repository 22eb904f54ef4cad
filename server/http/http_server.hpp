// The HTTP/1.1 listener: one coroutine per connection, requests answered in order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "server/http/router.hpp"

namespace vorn::http {

// How long the server waits for a peer. The program uses the defaults; tests set short ones.
// They bound reads and writes only: while a handler works (a driver's action may take minutes) no
// limit runs. An upgraded socket ("/ws", "/camera-ws") leaves these behind and keeps its own rules.
struct ServeOptions {
    using Duration = std::chrono::steady_clock::duration;
    Duration header = std::chrono::seconds(30);          // a request's whole header (from the connection's
                                                         // start, or from the first byte after an idle wait)
    Duration body_progress = std::chrono::seconds(60);   // each read of a body must bring bytes within this
    Duration idle = std::chrono::seconds(120);           // a kept-alive connection between requests
    Duration write_progress = std::chrono::seconds(60);  // each write of an answer must be taken within this
    // After a failed accept (too many open files, say) the loop waits this long before the next.
    Duration accept_pause = std::chrono::milliseconds(100);
    // Told of every failed accept, on the accept loop's executor.
    std::function<void(const boost::system::error_code&)> on_accept_error;
    // Where each new connection runs; unset, on a strand of the acceptor's executor. The executor
    // given must run one handler at a time (a strand, or an io_context of one thread).
    std::function<asio::any_io_executor()> connection_executor;
};

// Accepts connections on an already bound and listening acceptor until it is closed. The
// coroutine shares the acceptor, so it may outlive whoever started it; to stop it, spawn it on a
// strand and close the acceptor on that strand. Each connection runs on an executor that runs one
// handler at a time, so its WebSocket halves can share it safely.
asio::awaitable<void> serve(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, std::shared_ptr<const Router> router,
                            ServeOptions options = {});

}  // namespace vorn::http
