// A UDP peer on loopback, driven with blocking calls from the test thread: a device's side for the
// dgram module and the UDP drivers.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace vorn::test {

using udp = boost::asio::ip::udp;

// Bound to 127.0.0.1 on a free port, or where a device's protocol fixes it.
struct UdpPeer {
    explicit UdpPeer(udp::endpoint at = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) : socket(io, at) {}

    boost::asio::io_context io;
    udp::socket socket;

    unsigned short port() const { return socket.local_endpoint().port(); }
    // The next datagram and its sender, or nullopt after the timeout.
    std::optional<std::pair<std::string, udp::endpoint>> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::optional<std::pair<std::string, udp::endpoint>> got;
        std::string buffer(65536, '\0');
        udp::endpoint from;
        socket.async_receive_from(boost::asio::buffer(buffer), from, [&](boost::system::error_code ec, std::size_t n) {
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
    void send_to(const std::string& bytes, const udp::endpoint& to) { socket.send_to(boost::asio::buffer(bytes), to); }
};

}  // namespace vorn::test
