// A driver on transport "tcp" against a scripted loopback device, through the runtime API: lines
// read become states, a device restart is followed by a reconnect, and each way the connection
// ends (device, close(), reconnect(), Stop) runs onDisconnect once.
#include <gtest/gtest.h>

#include "tests/runtime/net/loopback_peers.hpp"
#include "tests/runtime/net/socket_drivers.hpp"

namespace vorn {
namespace {

using namespace vorn::test;

std::size_t count_logs(EventLog& log, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : log.logs()) n += line == text;
    return n;
}

TEST(TcpDriver, ReadsLinesAndReconnectsAfterTheDeviceRestarts) {
    TcpDevice device;
    const auto port = device.port();
    EventLog log;
    auto handle = start_socket_driver("tcp-lines", log, tcp_connection(port));
    connect_driver(handle);

    auto first = device.accept_socket();
    ASSERT_TRUE(first);
    asio::write(*first, asio::buffer(std::string("hello\n")));
    ASSERT_TRUE(wait_state(handle, "line", [](const Json& v) { return v == "hello"; }));
    EXPECT_EQ(state_of(handle, "connectedInHook"), Json(true));

    // The device restarts: it drops the connection and refuses for a while.
    first->close();
    device.stop_listening();
    ASSERT_TRUE(wait_state(handle, "disconnects", [](const Json& v) { return v == 1; }));
    EXPECT_EQ(state_of(handle, "connectedInDisconnect"), Json(false));
    device.listen(port);

    auto second = device.accept_socket(std::chrono::seconds(10));  // the next attempt follows after 1 s
    ASSERT_TRUE(second);
    asio::write(*second, asio::buffer(std::string("again\n")));
    ASSERT_TRUE(wait_state(handle, "line", [](const Json& v) { return v == "again"; }));
    EXPECT_EQ(state_of(handle, "connects"), Json(2));

    EXPECT_TRUE(call(handle, "send", {{"text", "ping\n"}}).ok);
    EXPECT_EQ(TcpDevice::read_bytes(*second, 5), "ping\n");
    EXPECT_EQ(state_of(handle, "sent"), Json(true));

    // Stop while connected: onDisconnect runs once more, from the stop itself.
    stop_driver(std::move(handle));
    EXPECT_EQ(count_logs(log, "[tcp-lines] disconnected"), 2u);
    EXPECT_TRUE(TcpDevice::peer_closed(*second));
}

// What arrives is handed over in buffers outside the collector's heap; a device sending far more
// than the instance's memory limit must not add up to it while the driver drops each piece.
TEST(TcpDriver, AStreamLargerThanTheMemoryLimitArrivesWhole) {
    constexpr std::size_t total = std::size_t(640) << 20;
    TcpDevice device;
    EventLog log;
    auto handle = start_socket_driver("tcp-lines", log, tcp_connection(device.port(), {{"countOnly", total}}));
    connect_driver(handle);
    auto socket = device.accept_socket();
    ASSERT_TRUE(socket);
    std::string chunk(1 << 20, 'x');
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) asio::write(*socket, asio::buffer(chunk));
    EXPECT_TRUE(wait_state(handle, "bytes", [](const Json&) { return true; }, std::chrono::seconds(60)));
    for (auto& e : log.errors()) ADD_FAILURE() << e.where << ": " << e.message;
    stop_driver(std::move(handle));
}

TEST(TcpDriver, SendWhileDownIsDroppedWithOneError) {
    EventLog log;
    auto handle = start_socket_driver("tcp-lines", log, tcp_connection(closed_tcp_port()));
    connect_driver(handle);
    ASSERT_TRUE(log.wait_for_error("connection"));  // the first refusal
    EXPECT_TRUE(call(handle, "send", {{"text", "abc"}}).ok);
    EXPECT_EQ(state_of(handle, "sent"), Json(false));
    std::size_t dropped = 0;
    for (const auto& e : log.errors()) {
        if (e.message.rfind("send dropped", 0) == 0) {
            EXPECT_EQ(e.where, "connection");
            EXPECT_EQ(e.message, "send dropped 3 bytes: not connected");
            ++dropped;
        }
    }
    EXPECT_EQ(dropped, 1u);
    // Every refused attempt ran onDisconnect although onConnect never ran.
    EXPECT_TRUE(wait_state(handle, "disconnects"));
    EXPECT_FALSE(state_of(handle, "connects"));
    stop_driver(std::move(handle));
}

TEST(TcpDriver, CloseGivesOneDisconnectAndNoReconnect) {
    TcpDevice device;
    EventLog log;
    auto handle = start_socket_driver("tcp-lines", log, tcp_connection(device.port()));
    connect_driver(handle);
    auto socket = device.accept_socket();
    ASSERT_TRUE(socket);
    ASSERT_TRUE(wait_state(handle, "connects"));

    EXPECT_TRUE(call(handle, "close").ok);
    EXPECT_EQ(state_of(handle, "connectedAfterClose"), Json(false));
    ASSERT_TRUE(wait_state(handle, "disconnects", [](const Json& v) { return v == 1; }));
    EXPECT_TRUE(TcpDevice::peer_closed(*socket));
    EXPECT_FALSE(device.accept_socket(std::chrono::milliseconds(1500)));  // a retry would come after 1 s

    stop_driver(std::move(handle));
    EXPECT_EQ(count_logs(log, "[tcp-lines] disconnected"), 1u);
}

// reconnect() ends the connection as a loss would: one disconnect, then the usual retry.
TEST(TcpDriver, ReconnectDropsTheConnectionAndConnectsAgain) {
    TcpDevice device;
    EventLog log;
    auto handle = start_socket_driver("tcp-lines", log, tcp_connection(device.port()));
    connect_driver(handle);
    auto first = device.accept_socket();
    ASSERT_TRUE(first);
    ASSERT_TRUE(wait_state(handle, "connects"));

    EXPECT_TRUE(call(handle, "reconnect").ok);
    EXPECT_EQ(state_of(handle, "connectedAfterReconnect"), Json(false));
    ASSERT_TRUE(wait_state(handle, "disconnects", [](const Json& v) { return v == 1; }));
    EXPECT_TRUE(TcpDevice::peer_closed(*first));

    auto second = device.accept_socket(std::chrono::seconds(10));  // the next attempt follows after 1 s
    ASSERT_TRUE(second);
    ASSERT_TRUE(wait_state(handle, "connects", [](const Json& v) { return v == 2; }));
    asio::write(*second, asio::buffer(std::string("back\n")));
    ASSERT_TRUE(wait_state(handle, "line", [](const Json& v) { return v == "back"; }));
    EXPECT_TRUE(log.errors().empty());

    stop_driver(std::move(handle));
    EXPECT_EQ(count_logs(log, "[tcp-lines] disconnected"), 2u);
}

}  // namespace
}  // namespace vorn
