// The task behind one dgram socket (udp4): it waits for its first command, binds (explicitly, or
// implicitly to 0.0.0.0 and a free port on the first send), then receives datagrams while it
// carries out sends and broadcast-flag changes in the order they were given.
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>

#include "common/async_queue.hpp"
#include "runtime/udp/udp_event.hpp"

namespace vorn {

// One unbounded channel per socket; the host's UDP map holds the only sender.
using UdpCommandChannel = AsyncQueue<UdpCommand>;

// Receives the task's events on the driver thread, in order.
using UdpEventPost = std::function<void(UdpEvent)>;

class UdpSocketTask {
public:
    virtual ~UdpSocketTask() = default;
    // Ends the task at once (closing its socket); nothing is posted afterwards. Driver thread only.
    virtual void abort() = 0;
    // True once the task ended by itself (a failed bind, a closed channel).
    virtual bool finished() const = 0;
};

std::shared_ptr<UdpSocketTask> start_udp_socket_task(boost::asio::io_context& io,
                                                     std::shared_ptr<UdpCommandChannel> commands, UdpEventPost post);

}  // namespace vorn
