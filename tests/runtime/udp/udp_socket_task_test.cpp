// The dgram socket task against a UDP peer on loopback: implicit bind on the first send, replies,
// unresolvable destinations, a busy port, a second bind and the broadcast flag.
#include <gtest/gtest.h>

#include "runtime/udp/udp_socket_task.hpp"
#include "tests/runtime/net/loopback_peers.hpp"
#include "tests/support/udp_peer.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/eventually.hpp"

namespace vorn {
namespace {

using namespace vorn::test;

// Runs the socket task on a driver loop and watches it from two sides: the events it posts and the
// datagrams a real socket sends or receives. A test pushes commands into the rig's channel, the
// task acts on them on the loop, and its answers land in a recorder. The task works concurrently
// with the test thread, so tests wait for an expected event before they read the list. Send
// results are found by their sequence number, bind results by their place in the list.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The loop is declared first and therefore destroyed last, after the recorder, the channel and the
// task handle that are used with it.
struct UdpRig {
    DriverLoop loop;
    Recorder<UdpEvent> events;
    std::shared_ptr<UdpCommandChannel> commands = std::make_shared<UdpCommandChannel>();
    std::shared_ptr<HostObject> task;

    UdpRig() {
        task = loop.run([&] { return start_udp_socket_task(loop.io(), commands, events.sink()); });
    }
    ~UdpRig() {
        // The abort has to come before the members go, because the task was handed a sink into the
        // recorder.
        loop.run([this] {
            task->abort();
            return 0;
        });
    }
    void command(UdpCommand c) { commands->push(std::move(c)); }
    // The Sent event for seq, waiting for it.
    std::optional<UdpSent> sent(std::uint32_t seq) {
        std::optional<UdpSent> found;
        // The predicate scans the whole list at each check, passing over other events and the
        // results of other sends. The outcome of wait is not needed: if seq does not turn up,
        // found stays empty and the caller's assertion fails.
        events.wait([&](const auto& list) {
            for (const auto& e : list)
                if (auto* s = std::get_if<UdpSent>(&e.value); s && s->seq == seq) found = *s;
            return found.has_value();
        });
        return found;
    }
};

TEST(UdpSocket, FirstSendBindsImplicitlyAndRepliesArrive) {
    UdpPeer peer;
    UdpRig rig;
    rig.command(UdpSend{1, bytes_of("ping"), peer.port(), ""});  // no address: 127.0.0.1
    auto got = peer.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "ping");

    // The datagram can reach the peer before both events are recorded, so having received it is
    // not enough. The two are the listening report of the implicit bind and the result of send 1.
    ASSERT_TRUE(rig.events.wait_count(2));
    auto events = rig.events.events();
    auto* listening = std::get_if<UdpListening>(&events[0].value);
    ASSERT_TRUE(listening);
    EXPECT_EQ(listening->address, "0.0.0.0");
    // The source port the peer saw must be the one the task reported, which ties the event to the
    // socket that really sent.
    EXPECT_EQ(listening->port, got->second.port());
    auto sent = rig.sent(1);
    ASSERT_TRUE(sent);
    EXPECT_FALSE(sent->error);

    peer.socket.send_to(asio::buffer(std::string("pong")), got->second);
    ASSERT_TRUE(rig.events.wait_count(3));
    auto* message = std::get_if<UdpMessage>(&rig.events.events()[2].value);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->address, "127.0.0.1");
    EXPECT_EQ(message->port, peer.port());
    EXPECT_EQ(message->bytes, bytes_of("pong"));
}

TEST(UdpSocket, UnresolvableDestinationFailsThatSendOnly) {
    UdpPeer peer;
    UdpRig rig;
    rig.command(UdpBind{0, "127.0.0.1"});
    rig.command(UdpSend{1, bytes_of("x"), peer.port(), "no-such-device.invalid"});
    rig.command(UdpSend{2, bytes_of("y"), peer.port(), "::1"});  // no IPv4 address
    rig.command(UdpSend{3, bytes_of("z"), peer.port(), "127.0.0.1"});

    auto first = rig.sent(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->error, "getaddrinfo ENOTFOUND no-such-device.invalid");
    auto second = rig.sent(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->error, "getaddrinfo ENOTFOUND ::1");
    auto third = rig.sent(3);
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->error);
    // The first datagram to arrive is z, so neither x nor y reached the peer ahead of it.
    auto got = peer.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "z");
}

TEST(UdpSocket, BusyPortGivesOneErrorAndTheSocketSendsNothing) {
    UdpPeer busy;
    UdpRig rig;
    // The peer already holds this port on the same address, so the bind has to fail.
    rig.command(UdpBind{busy.port(), "127.0.0.1"});
    ASSERT_TRUE(rig.events.wait_count(1));
    auto events = rig.events.events();
    auto* error = std::get_if<UdpError>(&events[0].value);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "bind EADDRINUSE 127.0.0.1:" + std::to_string(busy.port()));
    // The task ends just after it posts the error; once ended, nothing can take the send below.
    ASSERT_TRUE(eventually([&] { return rig.loop.run([&] { return rig.task->finished(); }); }));

    rig.command(UdpSend{1, bytes_of("x"), busy.port(), ""});
    // An empty round trip through the loop gives work queued by the push a chance to run before
    // the checks.
    rig.loop.run([] { return 0; });
    // The available call reports waiting bytes without blocking, so nothing has to time out to
    // show that no datagram came.
    EXPECT_EQ(busy.socket.available(), 0u);
    EXPECT_EQ(rig.events.size(), 1u);
}

// A udp4 socket binds to IPv4 addresses only, even where a name lists its IPv6 address first.
TEST(UdpSocket, BindTakesIPv4AddressesOnly) {
    struct Case {
        const char* address;
        std::string expect;  // "listening <address>" or "error <message>"
    };
    const Case cases[] = {
        {"dual.test", "listening 127.0.0.1"},
        {"::1", "error bind EINVAL ::1:0"},
        {"127.0.0.1", "listening 127.0.0.1"},
    };
    for (const auto& c : cases) {
        std::string answer = in_child([&] {
            // The hosts entry puts ::1 first, so a bind that simply took the first address listed
            // for dual.test would not give 127.0.0.1.
            if (!replace_file_privately("/etc/hosts", "::1 dual.test\n127.0.0.1 dual.test\n"))
                return std::string("skip");
            UdpRig rig;
            rig.command(UdpBind{0, c.address});
            if (!rig.events.wait_count(1)) return std::string("nothing");
            // This copies the event, so the pointers taken below refer to a local value and not to
            // the recorder's list.
            auto first = rig.events.events()[0].value;
            if (auto* listening = std::get_if<UdpListening>(&first)) return "listening " + listening->address;
            if (auto* error = std::get_if<UdpError>(&first)) return "error " + error->message;
            return std::string("other");
        });
        // The skip leaves the whole test, not just this case.
        if (answer == "skip") GTEST_SKIP() << "needs root and mount namespaces";
        EXPECT_EQ(answer, c.expect) << c.address;
    }
}

TEST(UdpSocket, SecondBindIsRefusedAndTheSocketGoesOn) {
    UdpPeer peer;
    UdpRig rig;
    rig.command(UdpBind{0, ""});
    rig.command(UdpBind{0, ""});
    rig.command(UdpSend{1, bytes_of("after"), peer.port(), ""});
    // Commands are handled in order, so once the last send is answered the outcome of both binds
    // is already in the list.
    ASSERT_TRUE(rig.sent(1));
    auto events = rig.events.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<UdpListening>(events[0].value));
    auto* error = std::get_if<UdpError>(&events[1].value);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "bind EINVAL: socket is already bound");
    EXPECT_EQ(peer.receive()->first, "after");
}

TEST(UdpSocket, BroadcastNeedsTheFlag) {
    UdpRig rig;
    rig.command(UdpBind{0, ""});
    rig.command(UdpSend{1, bytes_of("x"), 9, "255.255.255.255"});
    auto refused = rig.sent(1);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, "send EACCES 255.255.255.255:9");

    rig.command(UdpSetBroadcast{true});
    rig.command(UdpSend{2, bytes_of("x"), 9, "255.255.255.255"});
    auto allowed = rig.sent(2);
    ASSERT_TRUE(allowed);
    // Only the missing-flag error is ruled out, since a machine without a route for broadcasts may
    // fail the send for another reason. A send without an error becomes an empty string here,
    // which also passes.
    EXPECT_NE(allowed->error.value_or(""), "send EACCES 255.255.255.255:9");
}

TEST(UdpSocket, BroadcastFlagGivenBeforeTheBindIsApplied) {
    UdpRig rig;
    // No socket is bound yet at this point, so the flag has to be remembered until the bind that
    // follows.
    rig.command(UdpSetBroadcast{true});
    rig.command(UdpBind{0, ""});
    rig.command(UdpSend{1, bytes_of("x"), 9, "255.255.255.255"});
    auto sent = rig.sent(1);
    ASSERT_TRUE(sent);
    EXPECT_NE(sent->error.value_or(""), "send EACCES 255.255.255.255:9");
}

TEST(UdpSocket, AbortEndsReceivingSilently) {
    UdpPeer peer;
    UdpRig rig;
    rig.command(UdpBind{0, "127.0.0.1"});
    ASSERT_TRUE(rig.events.wait_count(1));
    auto port = std::get<UdpListening>(rig.events.events()[0].value).port;
    // A second socket on the same loop: once it has its datagram, sent after the late one, and the
    // loop has run once more, a receive still open on the aborted socket would have posted.
    Recorder<UdpEvent> marker_events;
    auto marker_commands = std::make_shared<UdpCommandChannel>();
    auto marker = rig.loop.run([&] { return start_udp_socket_task(rig.loop.io(), marker_commands, marker_events.sink()); });
    marker_commands->push(UdpBind{0, "127.0.0.1"});
    ASSERT_TRUE(marker_events.wait_count(1));
    auto marker_port = std::get<UdpListening>(marker_events.events()[0].value).port;
    // The abort has finished when run returns, so the late datagram below is sent to a socket that
    // was already aborted.
    rig.loop.run([&] {
        rig.task->abort();
        return 0;
    });
    peer.socket.send_to(asio::buffer(std::string("late")), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    peer.socket.send_to(asio::buffer(std::string("mark")), udp::endpoint(asio::ip::make_address("127.0.0.1"), marker_port));
    // Two events mean the marker's own listening report and the datagram sent after the late one.
    EXPECT_TRUE(marker_events.wait_count(2));
    rig.loop.run([&] {
        marker->abort();
        return 0;
    });
    // The single event is the listening report from before the abort.
    EXPECT_EQ(rig.events.size(), 1u);
}

}  // namespace
}  // namespace vorn
