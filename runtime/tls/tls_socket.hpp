// TLS connections of drivers: `tls_connect` (TCP connect, then the handshake under one of the two
// shared client configurations; also used by secure WebSockets) and the task behind one `tls`
// module socket, which reads and writes until either side closes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/async_queue.hpp"
#include "runtime/host/task/host_task.hpp"
#include "runtime/tls/tls_config.hpp"
#include "runtime/tls/tls_event.hpp"

namespace vorn {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// An established connection. It keeps its client configuration alive: the stream uses its context.
struct TlsConnection {
    TlsConnection(const boost::asio::any_io_executor& executor, std::shared_ptr<const tls::TlsClientConfig> config)
        : config(std::move(config)), stream(executor, this->config->context()) {}

    std::shared_ptr<const tls::TlsClientConfig> config;
    TlsStream stream;
};

using TlsConnectResult = std::variant<std::unique_ptr<TlsConnection>, std::string>;

// Connects to host:port on the calling coroutine's executor and runs the handshake for the server
// name (or the host). Failures come back as the texts drivers see: "connect ECONNREFUSED h:p",
// "invalid dns name", "self-signed certificate", "unable to verify the first certificate", ...
boost::asio::awaitable<TlsConnectResult> tls_connect(std::string host, std::uint16_t port, bool verify,
                                                     std::optional<std::string> server_name);

// True for a name a certificate can be checked against: letters, digits, "-" and "_" in dot-separated
// labels of 1 to 63 characters, at most 253 in all, no label starting or ending with "-".
bool is_valid_dns_name(std::string_view name);

// One unbounded channel per socket; the host's TLS table holds the only sender.
using TlsCommandChannel = AsyncQueue<TlsCommand>;
using TlsEventPost = std::function<void(TlsEvent)>;

struct TlsSocketTarget {
    std::string host;
    std::uint16_t port = 0;
    bool verify = true;
    std::optional<std::string> server_name;
};

// Posts, in order: Error then Close(true) when the connect fails; else SecureConnect, any Data and
// Written, then End and Close(false), or Error and Close(true). The task has ended by itself once
// Close is out; abort() (driver thread only) closes its connection at once.
std::shared_ptr<HostObject> start_tls_socket_task(boost::asio::io_context& io, TlsSocketTarget target,
                                                  std::shared_ptr<TlsCommandChannel> commands, TlsEventPost post);

}  // namespace vorn
