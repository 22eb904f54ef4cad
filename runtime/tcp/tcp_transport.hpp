// The driver's own TCP connection to its device: one task per driver thread, started by Connect
// (transport "tcp" with a host and a port), ended by tcpClose() or Stop. The task itself is in
// tcp_transport_task.hpp; this is its face towards the driver thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "runtime/host/host_msg.hpp"
#include "runtime/tcp/tcp_transport_task.hpp"

namespace vorn {

// Starts the transport task on the driver thread's io_context. It posts TcpOpen, TcpData,
// TcpError and TcpClose on `sender`; the returned handle's abort() ends it at once.
std::shared_ptr<HostObject> start_tcp_transport(boost::asio::io_context& io, std::string host, std::uint16_t port,
                                                HostSender sender, std::shared_ptr<TcpWriteSlot> write_slot,
                                                std::shared_ptr<std::atomic<bool>> stop);

}  // namespace vorn
