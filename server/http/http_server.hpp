// The HTTP/1.1 listener: one coroutine per connection, requests answered in order.
#pragma once

#include <memory>

#include "server/http/router.hpp"

namespace vorn::http {

// Accepts connections on an already bound and listening acceptor until it is closed. The
// coroutine shares the acceptor, so it may outlive whoever started it; to stop it, spawn it on a
// strand and close the acceptor on that strand. Each connection runs on a strand of its own, so
// its WebSocket halves can share it safely.
asio::awaitable<void> serve(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, std::shared_ptr<const Router> router);

}  // namespace vorn::http
