// The connection task behind one driver WebSocket: builds the opening handshake from the URL,
// the subprotocols and the driver's headers, connects over TCP (ws) or TLS (wss), and moves
// messages both ways until the connection ends. It takes commands from its own channel and
// reports through an event sink; it posts exactly one final Close unless it is aborted first.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/async_queue.hpp"
#include "runtime/host/task/host_task.hpp"
#include "runtime/streams/ws_event.hpp"
#include "runtime/streams/ws_handshake.hpp"

namespace vorn {

// Limits of an incoming message and of a single incoming frame.
inline constexpr std::size_t kWsMessageLimit = 64u * 1024 * 1024;
inline constexpr std::size_t kWsFrameLimit = 16u * 1024 * 1024;

struct WsTaskInput {
    std::string url;
    std::vector<std::string> protocols;
    WsHeaderList headers;
    bool verify = true;  // wss: check the server certificate
};

// One unbounded channel per socket; the JavaScript side holds the only sender. Closing it
// (the sender is gone) ends the task without any further event.
using WsCommandChannel = AsyncQueue<WsCommand>;

// Receives the task's events on the task's executor, in order.
using WsEventSink = std::function<void(WsEvent)>;

// The returned task has ended by itself once its Close is out. abort() drops the connection
// without a close frame, and the task posts nothing more; call it on the thread that runs the
// task's executor (the driver thread).
std::shared_ptr<HostObject> spawn_ws_client_task(boost::asio::any_io_executor executor, WsTaskInput input,
                                                 std::shared_ptr<WsCommandChannel> commands, WsEventSink sink);

}  // namespace vorn
