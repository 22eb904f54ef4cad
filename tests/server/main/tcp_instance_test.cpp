// A driver instance on transport "tcp", added through the API, against a device on loopback that
// restarts: the connection comes back by itself and the states show what the device sent.
#include <gtest/gtest.h>

#include "tests/server/main/instances_fixture.hpp"

namespace vorn::test {
namespace {

// A device that sends one line to each connection; the first connection is dropped at once,
// as a device does when it restarts.
class RestartingDevice {
public:
    RestartingDevice() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            boost::system::error_code ec;
            tcp::socket first(io_);
            acceptor_.accept(first, ec);
            if (ec) return;
            boost::asio::write(first, boost::asio::buffer(std::string("before restart\n")), ec);
            first.close();
            acceptor_.accept(second_, ec);
            if (ec) return;
            boost::asio::write(second_, boost::asio::buffer(std::string("after restart\n")), ec);
        });
    }
    ~RestartingDevice() {
        boost::system::error_code ec;
        acceptor_.close(ec);
        tcp::socket knock(io_);
        knock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
        if (thread_.joinable()) thread_.join();
    }
    unsigned short port() const { return port_; }

private:
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    tcp::socket second_{io_};
    unsigned short port_;
    std::thread thread_;
};

TEST_F(InstancesTest, TcpInstanceReconnectsAfterItsDeviceRestarts) {
    fs::copy(fs::path(VORN_SOURCE_DIR) / "tests/fixtures/sockets/tcp-lines", folder / "drivers" / "tcp-lines",
             fs::copy_options::recursive);
    RestartingDevice device;
    auto& srv = start_server();
    Json body = {{"id", "bench"},
                 {"driver", "tcp-lines"},
                 {"connection", {{"transport", "tcp"}, {"host", "127.0.0.1"}, {"port", device.port()}}},
                 {"settings", Json::object()}};
    ASSERT_EQ(srv.post("/api/instances", body).status, 200u);
    // The transport waits about a second before it tries again.
    EXPECT_TRUE(eventually([&] { return srv.get_json("/api/instances/bench/state").value("line", "") == "after restart"; },
                           std::chrono::seconds(15)))
        << srv.get("/api/instances/bench/state").body;
    Json state = srv.get_json("/api/instances/bench/state");
    EXPECT_GE(state.value("connects", 0), 2);
    EXPECT_GE(state.value("disconnects", 0), 1);
}

}  // namespace
}  // namespace vorn::test
