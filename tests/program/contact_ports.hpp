// One loopback port per instance that notes the instance's first attempt to reach its device: a
// TCP listener that takes each connection and hangs up at once, and a UDP socket on the same port
// number that reads each datagram. Nothing is ever answered, so every driver meets a device that
// is there but says nothing, the cheapest way to be sure it has tried.
#pragma once

#include <boost/asio.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorn::program_test {

class ContactPorts {
public:
    explicit ContactPorts(std::size_t count) : slots_(count) {
        for (auto& slot : slots_) open(slot);
        for (auto& slot : slots_) {
            accept(slot);
            receive(slot);
        }
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ContactPorts() {
        io_.stop();
        thread_.join();
    }
    ContactPorts(const ContactPorts&) = delete;
    ContactPorts& operator=(const ContactPorts&) = delete;

    unsigned short port(std::size_t i) const { return slots_[i].port; }
    bool contacted(std::size_t i) const { return slots_[i].contacts.load() > 0; }

private:
    using tcp = boost::asio::ip::tcp;
    using udp = boost::asio::ip::udp;

    struct Slot {
        std::unique_ptr<tcp::acceptor> acceptor;
        std::unique_ptr<udp::socket> datagrams;
        std::array<char, 2048> buffer{};
        udp::endpoint sender;
        unsigned short port = 0;
        std::atomic<unsigned> contacts{0};
    };

    // A TCP port from the system, and the same number for UDP; another pair while that one is taken.
    void open(Slot& slot) {
        const auto loopback = boost::asio::ip::make_address("127.0.0.1");
        for (int tries = 0; tries < 50; ++tries) {
            auto acceptor = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(loopback, 0));
            unsigned short port = acceptor->local_endpoint().port();
            auto datagrams = std::make_unique<udp::socket>(io_, udp::v4());
            boost::system::error_code ec;
            datagrams->bind({loopback, port}, ec);
            if (ec) continue;
            slot.acceptor = std::move(acceptor);
            slot.datagrams = std::move(datagrams);
            slot.port = port;
            return;
        }
        throw std::runtime_error("no TCP and UDP port pair free on loopback");
    }

    void accept(Slot& slot) {
        slot.acceptor->async_accept([this, &slot](boost::system::error_code ec, tcp::socket socket) {
            if (ec == boost::asio::error::operation_aborted) return;
            if (!ec) {
                ++slot.contacts;
                boost::system::error_code ignored;
                socket.close(ignored);
            }
            accept(slot);
        });
    }

    void receive(Slot& slot) {
        slot.datagrams->async_receive_from(boost::asio::buffer(slot.buffer), slot.sender,
                                           [this, &slot](boost::system::error_code ec, std::size_t) {
                                               if (ec == boost::asio::error::operation_aborted) return;
                                               if (!ec) ++slot.contacts;
                                               receive(slot);
                                           });
    }

    boost::asio::io_context io_;
    std::vector<Slot> slots_;
    std::thread thread_;
};

}  // namespace vorn::program_test
