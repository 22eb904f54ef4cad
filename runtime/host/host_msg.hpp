// The one message type of a driver thread and its channel: unbounded, many senders (the server,
// the thread's own timers and network tasks), one receiver (the thread's event loop), taken one
// message at a time in the order they arrived.
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "runtime/coap/coap_event.hpp"
#include "runtime/engine/js_value.hpp"
#include "runtime/fetch/fetch_event.hpp"
#include "runtime/lib/driver_runtime.hpp"
#include "runtime/process/exec_result.hpp"
#include "runtime/ssh/ssh_event.hpp"
#include "runtime/streams/ws_event.hpp"
#include "runtime/tls/tls_event.hpp"
#include "runtime/udp/udp_event.hpp"

namespace vorn {

// A CoAP-over-DTLS session is shared by every request with the same peer and credentials.
struct CoapSessionKey {
    std::string host;
    std::uint16_t port = 0;
    std::string identity;
    std::string key;
    auto operator<=>(const CoapSessionKey&) const = default;
};

// The answer to one action call, sent once. A call dropped unanswered (its thread ended first)
// answers `stopped` as it goes.
class PendingReply {
public:
    explicit PendingReply(ActionReplyCompletion completion) : completion_(std::move(completion)) {}
    PendingReply(PendingReply&& other) noexcept : completion_(std::exchange(other.completion_, std::nullopt)) {}
    PendingReply& operator=(PendingReply&&) = delete;
    ~PendingReply() { send(ActionReply{false, "driver stopped", true}); }

    void send(ActionReply reply) {
        if (auto completion = std::exchange(completion_, std::nullopt)) completion->complete({}, std::move(reply));
    }

private:
    std::optional<ActionReplyCompletion> completion_;
};

struct ConnectMsg {};
struct StopMsg {};
struct CallMsg {
    std::string action;
    Json params;
    PendingReply reply;
};
struct FireTimerMsg {
    std::uint32_t id = 0;
};
struct FetchHeadMsg {
    std::uint32_t id = 0;
    FetchHeadEvent head;
};
struct FetchChunkMsg {
    std::uint32_t id = 0;
    FetchChunkEvent chunk;
};
struct TcpOpenMsg {};
struct TcpDataMsg {
    Bytes bytes;
};
struct TcpCloseMsg {};
struct TcpErrorMsg {
    std::string message;
};
struct UdpMsg {
    std::uint32_t id = 0;
    UdpEvent event;
};
struct WsMsg {
    std::uint32_t id = 0;
    WsEvent event;
};
struct TlsMsg {
    std::uint32_t id = 0;
    TlsEvent event;
};
struct ExecMsg {
    std::uint32_t id = 0;
    ExecResult result;
};
struct SshMsg {
    std::uint32_t id = 0;
    SshEvent event;
};
struct CoapMsg {
    std::uint32_t id = 0;
    CoapEvent event;
};
struct CoapSessionFailedMsg {
    CoapSessionKey key;
    std::string message;
};

using HostMsg = std::variant<ConnectMsg, StopMsg, CallMsg, FireTimerMsg, FetchHeadMsg, FetchChunkMsg, TcpOpenMsg,
                             TcpDataMsg, TcpCloseMsg, TcpErrorMsg, UdpMsg, WsMsg, TlsMsg, ExecMsg, SshMsg, CoapMsg,
                             CoapSessionFailedMsg>;

// The queue behind the senders. The receiving driver thread wakes through its io_context; once the
// thread closes the channel, sends are dropped (a dropped Call answers that the driver stopped).
class HostChannel {
public:

    // Queues the message and wakes the receiver. False (message dropped) after close().
    bool send(HostMsg msg);
    // Called by the receiver's wake-up; the next message in arrival order, if any.
    std::optional<HostMsg> take();
    // Stops accepting messages and drops the queued ones. Called on the driver thread before its
    // io_context goes away, so no wake-up is ever posted to a dead io_context.
    void close();
    // Binds the receiver once its thread has an io_context: `waker` is posted there whenever
    // messages wait (also for those queued before).
    void attach(boost::asio::io_context& io, std::function<void()> waker);

private:
    std::mutex mutex_;
    boost::asio::io_context* io_ = nullptr;
    std::deque<HostMsg> queue_;
    std::function<void()> waker_;
    bool wake_pending_ = false;
    bool closed_ = false;
};

// A cheap, copyable sending end.
class HostSender {
public:
    HostSender() = default;
    explicit HostSender(std::shared_ptr<HostChannel> channel) : channel_(std::move(channel)) {}
    bool send(HostMsg msg) const { return channel_ && channel_->send(std::move(msg)); }

private:
    std::shared_ptr<HostChannel> channel_;
};

}  // namespace vorn
