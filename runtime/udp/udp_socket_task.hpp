// The task behind one dgram socket (udp4): it waits for its first command, binds (explicitly, or
// implicitly to 0.0.0.0 and a free port on the first send), then receives datagrams while it
// carries out sends and broadcast-flag changes in the order they were given.
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>

#include "common/async_queue.hpp"
#include "runtime/host/task/host_task.hpp"
#include "runtime/udp/udp_event.hpp"

namespace vorn {

// One unbounded channel per socket; the host's UDP table holds the only sender.
using UdpCommandChannel = AsyncQueue<UdpCommand>;

// Receives the task's events on the driver thread, in order.
using UdpEventPost = std::function<void(UdpEvent)>;

// The returned task ends by itself after a failed bind (its last event is that Error) or once its
// channel is closed; abort() (driver thread only) closes its socket at once.
std::shared_ptr<HostObject> start_udp_socket_task(boost::asio::io_context& io,
                                                  std::shared_ptr<UdpCommandChannel> commands, UdpEventPost post);

}  // namespace vorn
