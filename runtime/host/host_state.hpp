// The per-driver-thread state that every host function shares: the one id counter for all host
// objects, the id maps, and the ways back to the driver thread and its instance. It lives on the
// driver thread only and is never held across a call into JavaScript or into the EventSink.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "runtime/host/host_msg.hpp"
#include "runtime/host/task/socket_table.hpp"
#include "runtime/ssh/ssh_session.hpp"
#include "runtime/tcp/tcp_transport.hpp"
#include "runtime/lib/driver_runtime.hpp"

namespace vorn::fetch {
class ConnectionPool;
}

namespace vorn {

using HostObjectMap = std::map<std::uint32_t, std::shared_ptr<HostObject>>;
using CoapSessionEntry = CommandedSocket<CoapCommand>;

class HostState {
public:
    HostState(boost::asio::io_context& io, HostSender sender, EventSink sink, std::shared_ptr<DriverState> state)
        : io(io), sender(std::move(sender)), sink(std::move(sink)), driver_state(std::move(state)) {}
    HostState(const HostState&) = delete;
    HostState& operator=(const HostState&) = delete;

    // The next host-object id: 1, 2, 3, ... for every kind together; wraps after 4294967295.
    std::uint32_t take_id() { return ++last_id_; }

    // Sends Error{where, message} to the instance's sink (on the driver thread).
    void report_error(const std::string& where, const std::string& message) const;

    // Empties every map, aborting each task, in teardown order.
    void abort_all();

    boost::asio::io_context& io;  // the driver thread's own single-threaded runtime
    HostSender sender;             // every task gets a copy to post its results
    EventSink sink;
    std::shared_ptr<DriverState> driver_state;

    HostObjectMap timers;
    HostObjectMap fetches;
    CommandTable<UdpCommand> udp;
    CommandTable<WsCommand> ws;
    CommandTable<TlsCommand> tls;
    SocketTable<SshClient> ssh;
    HostObjectMap exec;
    // The CoAP sessions by peer and credentials, each shared by its requests.
    std::map<CoapSessionKey, std::shared_ptr<CoapSessionEntry>> coap_sessions;
    std::map<std::uint32_t, CoapSessionKey> coap_requests;  // request id to its session

    std::shared_ptr<TcpWriteSlot> tcp_write_slot = std::make_shared<TcpWriteSlot>();
    std::shared_ptr<std::atomic<bool>> tcp_stop = std::make_shared<std::atomic<bool>>(false);

    // The HTTP client of fetch and the cached http/https clients: owned by the fetch module, made
    // by setup_fetch_client() (host_module.hpp). Cast back with std::static_pointer_cast.
    std::shared_ptr<void> fetch_client;
    // Idle keep-alive connections of those clients; closed by abort_all().
    std::shared_ptr<fetch::ConnectionPool> http_pool;

private:
    std::uint32_t last_id_ = 0;
};

}  // namespace vorn
