// The "dgram" module of the prelude in a running driver, against a UDP peer on loopback.
#include <gtest/gtest.h>

#include "tests/runtime/net/socket_drivers.hpp"
#include "tests/runtime/net/loopback_peers.hpp"
#include "tests/support/udp_peer.hpp"

namespace vorn {
namespace {

using namespace vorn::test;

// With the transport set to none the driver has no device connection of its own, which leaves the
// module's sockets as the subject of the test.
Json no_connection() { return Json{{"connection", {{"transport", "none"}}}, {"settings", Json::object()}}; }

TEST(DgramDriver, RefusalsReadAsNodeWordsThem) {
    EventLog log;
    auto handle = start_socket_driver("dgram-probe", log, no_connection());
    // One call runs all the refused operations, and the driver leaves the outcomes in a single
    // state object with a key for each.
    ASSERT_TRUE(call(handle, "probe").ok);
    auto probe = state_of(handle, "probe");
    ASSERT_TRUE(probe);
    EXPECT_EQ((*probe)["udp6"], "dgram udp6 sockets are not implemented in vornix yet (udp4 only)");
    // Where an error has a code, the text is the code followed by the message, so EBADF shows up
    // twice. The unsupported features above and below carry a message only.
    EXPECT_EQ((*probe)["broadcastUnbound"], "EBADF setBroadcast EBADF");
    EXPECT_EQ((*probe)["addressEarly"], "EBADF getsockname EBADF");
    EXPECT_EQ((*probe)["membership"], "dgram socket.addMembership is not implemented in vornix yet");
    EXPECT_EQ((*probe)["closeTwice"], "ERR_SOCKET_DGRAM_NOT_RUNNING Not running");
    EXPECT_EQ((*probe)["sendClosed"], "ERR_SOCKET_DGRAM_NOT_RUNNING Not running");
    EXPECT_EQ((*probe)["bindTwice"], "ERR_SOCKET_ALREADY_BOUND Socket is already bound");
    stop_driver(std::move(handle));
}

TEST(DgramDriver, SendsReceivesAndSurvivesAnUnresolvableHost) {
    UdpPeer peer;
    EventLog log;
    auto handle = start_socket_driver("dgram-probe", log, no_connection());
    ASSERT_TRUE(call(handle, "open").ok);

    // No bind and no address: bound implicitly, sent to 127.0.0.1.
    ASSERT_TRUE(call(handle, "send", {{"tag", "a"}, {"text", "hello"}, {"port", peer.port()}}).ok);
    // Holds the payload and the sender's endpoint. The endpoint shows which port the implicit bind
    // received, and it is used again below as the address for the reply.
    auto got = peer.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "hello");
    // A successful send reports its byte count, 5 for "hello". The tag keeps the result of each
    // send under its own key.
    EXPECT_EQ(wait_state(handle, "sent:a"), Json(5));
    auto listening = state_of(handle, "listening");
    ASSERT_TRUE(listening);
    // The implicit bind covers all interfaces, and its port must be the one the peer saw.
    EXPECT_EQ(*listening, (Json{{"address", "0.0.0.0"}, {"family", "IPv4"}, {"port", got->second.port()}}));

    // The failed lookup is reported as the result of this send alone. The sends after it use the
    // same socket and must still work.
    ASSERT_TRUE(call(handle, "send", {{"tag", "bad"}, {"text", "x"}, {"port", peer.port()}, {"host", "no-such-device.invalid"}}).ok);
    EXPECT_EQ(wait_state(handle, "sent:bad"), Json("getaddrinfo ENOTFOUND no-such-device.invalid"));

    // Offset and length: only the first 4 bytes go out.
    ASSERT_TRUE(call(handle, "send", {{"tag", "part"}, {"text", "abcdefgh"}, {"length", 4}, {"port", peer.port()}, {"host", "127.0.0.1"}}).ok);
    EXPECT_EQ(peer.receive()->first, "abcd");
    EXPECT_EQ(wait_state(handle, "sent:part"), Json(4));

    peer.socket.send_to(asio::buffer(std::string("pong")), got->second);
    auto message = wait_state(handle, "message");
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)["text"], "pong");
    // This describes the sender, so the port is the peer's; the size is the 4 bytes of "pong".
    EXPECT_EQ((*message)["rinfo"], (Json{{"address", "127.0.0.1"}, {"family", "IPv4"}, {"port", peer.port()}, {"size", 4}}));

    ASSERT_TRUE(call(handle, "close").ok);
    EXPECT_EQ(wait_state(handle, "closed"), Json(true));
    stop_driver(std::move(handle));
}

TEST(DgramDriver, BusyPortGivesOneErrorEvent) {
    // Holds its port until the test ends, so the driver's bind cannot succeed.
    UdpPeer busy;
    EventLog log;
    auto handle = start_socket_driver("dgram-probe", log, no_connection());
    ASSERT_TRUE(call(handle, "open").ok);
    // The call itself succeeds: the failed bind is no exception in the driver but arrives
    // afterwards as an error event.
    ASSERT_TRUE(call(handle, "bind", {{"port", busy.port()}, {"host", "127.0.0.1"}}).ok);
    EXPECT_EQ(wait_state(handle, "error"), Json("bind EADDRINUSE 127.0.0.1:" + std::to_string(busy.port())));
    stop_driver(std::move(handle));
}

}  // namespace
}  // namespace vorn
