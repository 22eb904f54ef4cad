// A UDP peer on 127.0.0.1 for the dgram tests, driven with blocking calls from the test thread.
#pragma once

#include "tests/runtime/net/loopback_peers.hpp"

namespace vorn::test {

using udp = asio::ip::udp;

// A UDP peer on 127.0.0.1, driven with blocking calls from the test thread.
struct UdpPeer {
    asio::io_context io;
    udp::socket socket{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

    unsigned short port() const { return socket.local_endpoint().port(); }
    // The next datagram and its sender, or nullopt after the timeout.
    std::optional<std::pair<std::string, udp::endpoint>> receive(std::chrono::milliseconds timeout = 5s) {
        std::optional<std::pair<std::string, udp::endpoint>> got;
        std::string buffer(65536, '\0');
        udp::endpoint from;
        socket.async_receive_from(asio::buffer(buffer), from, [&](boost::system::error_code ec, std::size_t n) {
            if (!ec) got.emplace(buffer.substr(0, n), from);
        });
        io.restart();
        io.run_for(timeout);
        if (!got) {
            socket.cancel();
            io.restart();
            io.run();
        }
        return got;
    }
};

}  // namespace vorn::test
