// CoAP sessions over DTLS with a pre-shared key, against libcoap's example server on loopback
// and, for what that server won't do, against silent UDP peers.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio.hpp>

#include "runtime/coap/coap_session_testing.hpp"
#include "tests/runtime/coap/coap_peer.hpp"

namespace vorn {
namespace {

using namespace vorn::test;
namespace asio = boost::asio;

// Each test runs a CoAP session on its own event loop and looks at the events it posts. SessionRun
// pushes commands into the session's channel and its callbacks append to a list; this moves only
// while run_until or the test runs the loop, all on one thread, so the list needs no lock.
// Requests are therefore queued first, the loop is run until enough events are in, and then the
// events are checked by index.
const std::string kKey = "secretPSK";

// One event as the session posted it, with the id of the request it belongs to. An observation
// adds several entries with the same id.
struct Posted {
    std::uint32_t id;
    CoapEvent event;
};

class SessionRun {
public:
    // The callbacks capture this, so a SessionRun must stay where it was built.
    SessionRun(std::uint16_t port, std::string key = kKey, CoapTiming timing = {})
        : commands(std::make_shared<CoapCommandChannel>()) {
        handle = spawn_coap_session(
            io.get_executor(), CoapPeer{"127.0.0.1", port, "vorn-test", std::move(key)}, commands,
            [this](std::uint32_t id, CoapEvent e) { posted.push_back({id, std::move(e)}); },
            [this](std::string m) { faults.push_back(m); }, timing);
    }
    // After the abort the loop runs briefly, so that handlers it has queued can finish while the
    // members they write to still exist.
    ~SessionRun() { handle->abort(); io.run_for(std::chrono::milliseconds(20)); }
    // Only queues the command; the session sees it once the loop runs. Method 1 is GET and 3 is
    // PUT.
    void request(std::uint32_t id, std::vector<std::string> path, bool observe = false, std::uint8_t method = 1,
                 std::optional<std::string> payload = std::nullopt) {
        CoapRequestCommand r{id, std::move(path), {}, {}, method, observe};
        if (payload) r.payload = std::vector<std::uint8_t>(payload->begin(), payload->end());
        commands->push(std::move(r));
    }
    // The count covers events since the start, and more than that may have arrived on return. The
    // loop runs in slices of 5 ms so that the count and the deadline are looked at between them.
    bool run_until(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (posted.size() < count && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(5));
        return posted.size() >= count;
    }
    // A failure event is recorded as a test failure and an empty response is returned, so the
    // caller's checks can go on without a null pointer. The reference points into the posted list
    // and is no longer valid once the loop adds events. An index past the end throws.
    const CoapResponse& response(std::size_t i) {
        static const CoapResponse none{};
        auto* r = std::get_if<CoapResponse>(&posted.at(i).event);
        EXPECT_TRUE(r) << "event " << i << " is a failure: " << failure(i);
        return r ? *r : none;
    }
    std::string failure(std::size_t i) {
        auto* f = std::get_if<CoapFailure>(&posted.at(i).event);
        return f ? f->message : std::string("(a response)");
    }

    // Declared first and so destroyed last, after the channel and the handle of the session that
    // runs on it.
    asio::io_context io;
    std::shared_ptr<CoapCommandChannel> commands;
    std::vector<Posted> posted;
    std::vector<std::string> faults;
    std::shared_ptr<HostObject> handle;
};

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

class CoapSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LibcoapServer::available()) GTEST_SKIP() << "coap-server-openssl (libcoap3-bin) is not installed";
    }
};

TEST_F(CoapSessionTest, GetsResourcesOverOneHandshake) {
    LibcoapServer server(kKey);
    SessionRun run(server.port());
    // An empty path asks for the server's root. Both requests are queued before the loop first
    // runs, so both wait for the same handshake.
    run.request(1, {});
    run.request(2, {".well-known", "core"});
    ASSERT_TRUE(run.run_until(2));
    EXPECT_EQ(run.posted[0].id, 1u);
    EXPECT_EQ(run.response(0).code, 69);
    EXPECT_NE(text_of(run.response(0).payload).find("libcoap"), std::string::npos);
    // more is false for a plain reply, as no other event will follow for this id.
    EXPECT_FALSE(run.response(0).more);
    EXPECT_EQ(run.posted[1].id, 2u);
    EXPECT_NE(text_of(run.response(1).payload).find("</time>"), std::string::npos);
}

TEST_F(CoapSessionTest, JoinsABlockWiseReply) {
    LibcoapServer server(kKey);
    SessionRun run(server.port());
    // Block-wise transfer allows blocks of 1024 bytes at most, so 1090 bytes need at least two.
    // The distinct first and last bytes show a lost or misplaced end that a run of equal
    // characters would hide.
    std::string data(1090, 'x');
    data[0] = 'A';
    data[1089] = 'Z';
    run.request(1, {"example_data"}, false, 3, data);  // PUT
    ASSERT_TRUE(run.run_until(1));
    // The top three bits are the class, so 2.01 (65) and 2.04 (68) both pass, whether the server
    // created or changed the resource.
    EXPECT_EQ(run.response(0).code >> 5, 2);
    run.request(2, {"example_data"});
    ASSERT_TRUE(run.run_until(2));
    // The joined reply is one event; its blocks must not be posted one by one.
    EXPECT_EQ(run.posted.size(), 2u);
    EXPECT_EQ(text_of(run.response(1).payload), data);
}

TEST_F(CoapSessionTest, FollowsAnObservation) {
    LibcoapServer server(kKey);
    SessionRun run(server.port());
    run.request(7, {"time"}, true);
    ASSERT_TRUE(run.run_until(2));  // the first reply and one notification (the clock ticks every second)
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(run.posted[i].id, 7u);
        EXPECT_EQ(run.response(i).code, 69);
        // more stays true while the observation is open, on the first reply as well as on the
        // notification.
        EXPECT_TRUE(run.response(i).more);
    }
    run.commands->push(CoapCancelCommand{7});
    // A second observer of the same clock: by its second notification the clock has ticked at
    // least once since the cancel, and the first observer would have heard of it too.
    run.request(8, {"time"}, true);
    auto heard_by_8 = [&] {
        return std::count_if(run.posted.begin(), run.posted.end(), [](const Posted& p) { return p.id == 8; });
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (heard_by_8() < 3 && std::chrono::steady_clock::now() < deadline) run.io.run_for(std::chrono::milliseconds(5));
    // The first reply to 8 and its two notifications.
    ASSERT_EQ(heard_by_8(), 3);
    EXPECT_EQ(run.posted.size() - 3, 2u);  // nothing for 7 after the cancel
}

TEST_F(CoapSessionTest, WrongKeyFailsTheHandshake) {
    // libcoap drops a Finished it can't check without an alert, so the limit ends the wait.
    LibcoapServer server(kKey);
    CoapTiming quick{std::chrono::milliseconds(5), std::chrono::milliseconds(10), std::chrono::milliseconds(2000)};
    SessionRun run(server.port(), "not-the-key", quick);
    run.request(1, {});
    ASSERT_TRUE(run.run_until(1));
    // Only the start of the text is fixed, so a timeout and another handshake error both pass.
    EXPECT_EQ(run.failure(0).rfind("DTLS handshake ", 0), 0u) << run.failure(0);
}

TEST_F(CoapSessionTest, SilentPeerTimesOutTheHandshakeForEveryQueuedRequest) {
    asio::io_context io;
    // The bound socket takes the handshake datagrams and nothing ever reads or answers them.
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    CoapTiming quick{std::chrono::milliseconds(5), std::chrono::milliseconds(10), std::chrono::milliseconds(300)};
    SessionRun run(silent.local_endpoint().port(), kKey, quick);
    run.request(1, {"a"});
    run.request(2, {"b"});
    ASSERT_TRUE(run.run_until(2));
    EXPECT_EQ(run.failure(0), "DTLS handshake timed out");
    EXPECT_EQ(run.failure(1), "DTLS handshake timed out");
    // The session ends with the failed handshake and closes its command channel.
    EXPECT_TRUE(run.commands->signal().closed());
}

TEST_F(CoapSessionTest, UnansweredRequestIsSentFiveTimesThenTimesOut) {
    // The server sends its three handshake flights and drops every datagram after them.
    LibcoapServer server(kKey, {"-l", "4-100000"});
    CoapTiming quick{std::chrono::milliseconds(2), std::chrono::milliseconds(20), std::chrono::milliseconds(3000)};
    SessionRun run(server.port(), kKey, quick);
    run.request(1, {"time"});
    // Taken before the loop first runs, so the handshake is included. That can only lengthen the
    // measured time, and the lower bound below still holds.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.run_until(1));
    EXPECT_EQ(run.failure(0), "Request timed out");
    // Sent at 0, 2, 6, 14 and 30 units and given up 32 units after the last: never before 62.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 62 * quick.second);
}

}  // namespace
}  // namespace vorn
