// A WebSocket route that won't take a request answers it in plain HTTP before the upgrade.
#pragma once

#include <chrono>
#include <string>

#include "server/http/http_types.hpp"

namespace vorn::http {

// Writes `status` with a plain `text` (within `write_limit`), then hangs up.
asio::awaitable<void> refuse_upgrade(beast::tcp_stream& stream, Status status, const std::string& text,
                                     std::chrono::steady_clock::duration write_limit);

}  // namespace vorn::http
