// The driver's own TCP connection to its device: one task per driver thread, started by Connect
// (transport "tcp" with a host and a port), ended by tcpClose() or Stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "runtime/engine/js_value.hpp"
#include "runtime/host/host_msg.hpp"

namespace vorn {

class HostObject;

// The sending end of the live connection's write channel. Dropping the last share closes the
// channel, which ends the connection without error.
class TcpWriter {
public:
    virtual ~TcpWriter() = default;
    // Queues a copy of the bytes; false when the channel is already closed.
    virtual bool send(Bytes bytes) = 0;
};

// Shared by the host state and the transport task: holds a writer exactly while a connection is up.
struct TcpWriteSlot {
    std::mutex mutex;
    std::shared_ptr<TcpWriter> writer;

    // Empties the slot; true when it held a writer (a connection was up).
    bool take() {
        std::shared_ptr<TcpWriter> old;
        {
            std::lock_guard lock(mutex);
            old = std::move(writer);
        }
        return old != nullptr;
    }
};

// Starts the transport task on the driver thread's io_context. It posts TcpOpen, TcpData,
// TcpError and TcpClose on `sender`; the returned handle's abort() ends it at once.
std::shared_ptr<HostObject> start_tcp_transport(boost::asio::io_context& io, std::string host, std::uint16_t port,
                                                HostSender sender, std::shared_ptr<TcpWriteSlot> write_slot,
                                                std::shared_ptr<std::atomic<bool>> stop);

}  // namespace vorn
