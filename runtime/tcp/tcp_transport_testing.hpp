// What tests turn on the driver's TCP transport: the unit of its back-off, so that a schedule of
// seconds runs in milliseconds, and a look at each retry delay.
#pragma once

#include <chrono>
#include <functional>

#include "runtime/tcp/tcp_transport_task.hpp"

namespace vorn {

struct TcpTransportTiming {
    std::chrono::steady_clock::duration unit = std::chrono::seconds(1);
    // When set, sees each retry delay before the task waits it out.
    std::function<void(std::chrono::steady_clock::duration)> on_wait;
};

// start_tcp_transport_task with its clock turned.
std::shared_ptr<HostObject> start_tcp_transport_task(boost::asio::io_context& io, std::string host,
                                                     std::uint16_t port, TcpTransportPost post,
                                                     std::shared_ptr<TcpWriteSlot> slot,
                                                     std::shared_ptr<std::atomic<bool>> stop, TcpTransportTiming timing);

}  // namespace vorn
