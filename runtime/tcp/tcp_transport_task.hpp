// The driver's own TCP connection to its device: one task on the driver thread's io_context that
// connects, feeds received bytes back as events, writes what the driver sends, and reconnects
// after every loss with a delay of 1 s doubling up to 30 s (back to 1 s after a connection that
// stayed up 5 s or more). Tests turn its clock in tcp_transport_testing.hpp.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/engine/js_value.hpp"
#include "runtime/host/task/host_task.hpp"

namespace vorn {

// The write side of the live connection, shared by tcpSend (driver thread) and the transport.
// It holds the connection's byte channel exactly while a connection is up; emptying it closes the
// channel, which ends the connection without error once the queued bytes are written.
class TcpWriteChannel;  // the live connection's queue of outgoing bytes

class TcpWriteSlot {
public:
    bool connected() const;
    // Queues the bytes on the live connection; false when none is up.
    bool send(Bytes bytes);
    // Installs a new connection's channel, closing any channel left there.
    void put(std::shared_ptr<TcpWriteChannel> channel);
    // Empties the slot and closes its channel; true when a connection was up.
    bool take();

private:
    mutable std::mutex mutex_;
    std::shared_ptr<TcpWriteChannel> channel_;
};

// What the transport posts back to the driver thread, in this order per connection:
// TcpOpened, any number of TcpReceived, at most one TcpFailed, then TcpClosed. A failed attempt
// posts TcpFailed then TcpClosed.
struct TcpOpened {};
struct TcpReceived {
    Bytes bytes;
};
struct TcpClosed {};
struct TcpFailed {
    std::string message;
};
using TcpTransportEvent = std::variant<TcpOpened, TcpReceived, TcpClosed, TcpFailed>;
using TcpTransportPost = std::function<void(TcpTransportEvent)>;

// Starts the transport on `io` (the driver thread's). `stop` is the driver's tcpClose flag: once
// set, the task ends at its next check, after closing the live connection if there is one. The
// returned task's abort() ends it at once and nothing is posted after it.
std::shared_ptr<HostObject> start_tcp_transport_task(boost::asio::io_context& io, std::string host,
                                                     std::uint16_t port, TcpTransportPost post,
                                                     std::shared_ptr<TcpWriteSlot> slot,
                                                     std::shared_ptr<std::atomic<bool>> stop);

// The text of a failed connect, read or write: "Connection refused (os error 111)" for an
// operating-system failure, the lookup's wording for an unresolvable name, else the error's own text.
std::string tcp_failure_text(const boost::system::error_code& ec);

}  // namespace vorn
