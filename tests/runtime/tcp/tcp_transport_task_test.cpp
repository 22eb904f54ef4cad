// The driver's TCP transport against a scripted loopback device: back-off on refusals, reset after
// a stable connection, bursts split at the read buffer, and the ways a connection ends.
#include <gtest/gtest.h>

#include "runtime/tcp/tcp_transport_testing.hpp"
#include "tests/runtime/net/loopback_peers.hpp"
#include "tests/support/eventually.hpp"

namespace vorn {
namespace {

using namespace vorn::test;
using Duration = std::chrono::steady_clock::duration;

std::string kind(const TcpTransportEvent& event) {
    static const char* names[] = {"open", "data", "close", "error"};
    return names[event.index()];
}

std::vector<std::string> kinds(const std::vector<TcpTransportEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(kind(e));
    return out;
}

std::size_t count_kind(const std::vector<TcpTransportEvent>& events, const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : events) n += kind(e) == name;
    return n;
}

// One transport on its own driver loop, with the shared fields a driver thread would own.
struct TransportRig {
    DriverLoop loop;
    Recorder<TcpTransportEvent> events;
    Recorder<Duration> waits;
    std::shared_ptr<TcpWriteSlot> slot = std::make_shared<TcpWriteSlot>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<HostObject> task;

    // `before_wait`, when given, runs on the loop at each retry delay, before the test sees it.
    TransportRig(const std::string& host, unsigned short port, Duration unit,
                 std::function<void(std::size_t waits_so_far)> before_wait = {}) {
        TcpTransportTiming timing{unit, [this, before_wait](Duration delay) {
                                      if (before_wait) before_wait(waits.size() + 1);
                                      waits.push(delay);
                                  }};
        task = loop.run([&] {
            return start_tcp_transport_task(loop.io(), host, port, events.sink(), slot, stop, timing);
        });
    }
    ~TransportRig() {
        loop.run([this] {
            task->abort();
            slot->take();
            return 0;
        });
    }
    // What the driver's tcpClose does.
    void close() {
        loop.run([this] {
            stop->store(true);
            return slot->take();
        });
    }
    // Read on the loop: the task's own thread.
    bool finished() {
        return loop.run([this] { return task->finished(); });
    }
    bool wait_finished() {
        return eventually([this] { return finished(); });
    }
    std::vector<long> waits_in_units(Duration unit) {
        std::vector<long> out;
        for (auto d : waits.events()) out.push_back(long(d / unit));
        return out;
    }
};

TEST(TcpTransport, RefusalsBackOffUpToThirtyUnits) {
    const Duration unit = std::chrono::milliseconds(1);
    TransportRig rig("127.0.0.1", closed_tcp_port(), unit);
    ASSERT_TRUE(rig.waits.wait_count(8));
    auto waits = rig.waits_in_units(unit);
    waits.resize(8);
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));

    auto events = rig.events.events();
    ASSERT_GE(events.size(), 2u);
    // Every attempt: one error, then one close; no open.
    for (std::size_t i = 0; i + 1 < events.size(); i += 2) {
        EXPECT_EQ(kind(events[i]), "error");
        EXPECT_EQ(kind(events[i + 1]), "close");
    }
    EXPECT_EQ(std::get<TcpFailed>(events[0]).message, "Connection refused (os error 111)");
}

TEST(TcpTransport, StableConnectionResetsDelayShortOneKeepsItGrowing) {
    const Duration unit = std::chrono::milliseconds(100);
    TcpDevice device;
    const auto port = device.port();
    device.stop_listening();
    // The device listens again as the third wait (4 units) begins, so that wait ends in a connection.
    TransportRig rig("127.0.0.1", port, unit, [&](std::size_t wait) {
        if (wait == 3) device.listen(port);
    });
    ASSERT_TRUE(rig.waits.wait_count(3, 10s));  // waits of 1, 2, then 4 units

    auto shortlived = device.accept_socket(10s);  // after the 4-unit wait
    ASSERT_TRUE(shortlived);
    shortlived->close();
    ASSERT_TRUE(rig.waits.wait_count(4, 10s));

    auto stable = device.accept_socket(10s);  // after the grown wait
    ASSERT_TRUE(stable);
    // Up six units, counted from when the transport saw it open (the stable mark is five).
    ASSERT_TRUE(rig.events.wait([](const auto& events) { return count_kind(events, "open") == 2; }));
    std::this_thread::sleep_for(unit * 6);
    stable->close();
    ASSERT_TRUE(rig.waits.wait_count(5, 10s));

    EXPECT_EQ(rig.waits_in_units(unit), (std::vector<long>{1, 2, 4, 8, 1}));
    // A connection the device closes ends without an error.
    auto events = kinds(rig.events.events());
    EXPECT_EQ(std::vector<std::string>(events.end() - 4, events.end()),
              (std::vector<std::string>{"open", "close", "open", "close"}));
}

TEST(TcpTransport, EchoAndBurstSplitAtReadBuffer) {
    TcpDevice device;
    TransportRig rig("localhost", device.port(), std::chrono::milliseconds(10));
    auto socket = device.accept_socket();
    ASSERT_TRUE(socket);
    ASSERT_TRUE(rig.events.wait_count(1));
    EXPECT_TRUE(rig.slot->connected());
    EXPECT_TRUE(rig.slot->send(Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(TcpDevice::read_bytes(*socket, 5), "hello");

    std::string burst(200000, '\0');
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = char(i * 7);
    asio::write(*socket, asio::buffer(burst));
    socket->close();

    ASSERT_TRUE(rig.events.wait([](const auto& events) { return count_kind(events, "close") > 0; }));
    auto events = rig.events.events();
    std::string received;
    std::size_t chunks = 0;
    for (const auto& e : events) {
        if (auto data = std::get_if<TcpReceived>(&e)) {
            EXPECT_LE(data->bytes.size(), 65536u);
            received.append(data->bytes.begin(), data->bytes.end());
            ++chunks;
        }
    }
    EXPECT_EQ(received, burst);
    EXPECT_GE(chunks, 4u);
    EXPECT_EQ(count_kind(events, "error"), 0u);
    EXPECT_EQ(kind(events.front()), "open");
    EXPECT_EQ(kind(events.back()), "close");
}

TEST(TcpTransport, CloseWhileConnectedGivesOneDisconnectAndNoReconnect) {
    const Duration unit = std::chrono::milliseconds(5);
    TcpDevice device;
    TransportRig rig("127.0.0.1", device.port(), unit);
    auto socket = device.accept_socket();
    ASSERT_TRUE(socket);
    ASSERT_TRUE(rig.events.wait_count(1));

    rig.close();
    EXPECT_TRUE(TcpDevice::peer_closed(*socket));
    ASSERT_TRUE(rig.events.wait_count(2));
    ASSERT_TRUE(rig.wait_finished());
    // Ended without a new attempt: one would have opened (the device still listens) and be queued.
    EXPECT_EQ(kinds(rig.events.events()), (std::vector<std::string>{"open", "close"}));
    EXPECT_FALSE(device.accept_socket(unit));
    EXPECT_FALSE(rig.slot->connected());
    EXPECT_FALSE(rig.slot->send(Bytes{'a', 'b', 'c'}));
}

TEST(TcpTransport, CloseDuringRetryWaitEndsWithoutFurtherAttempts) {
    const Duration unit = std::chrono::milliseconds(20);
    // The driver's tcpClose comes as the first retry wait begins, on the task's own loop: closed from
    // the test thread instead, a loaded machine could let that wait pass before the close.
    // (The rig's stop flag and write slot are made before its task starts.)
    TransportRig rig("127.0.0.1", closed_tcp_port(), unit, [&rig](std::size_t wait) {
        if (wait != 1) return;
        rig.stop->store(true);
        rig.slot->take();
    });
    ASSERT_TRUE(rig.events.wait_count(2));
    ASSERT_TRUE(rig.wait_finished());
    EXPECT_EQ(rig.events.size(), 2u);
}

TEST(TcpTransport, AbortPostsNothingMore) {
    TcpDevice device;
    TransportRig rig("127.0.0.1", device.port(), std::chrono::milliseconds(5));
    auto socket = device.accept_socket();
    ASSERT_TRUE(socket);
    ASSERT_TRUE(rig.events.wait_count(1));
    bool was_connected = rig.loop.run([&] {
        rig.task->abort();
        return rig.slot->take();
    });
    EXPECT_TRUE(was_connected);
    EXPECT_TRUE(TcpDevice::peer_closed(*socket));
    ASSERT_TRUE(rig.wait_finished());  // nothing can be posted after this
    EXPECT_EQ(kinds(rig.events.events()), (std::vector<std::string>{"open"}));
}

TEST(TcpTransport, UnresolvableHostFailsEachAttempt) {
    TransportRig rig("no-such-device.invalid", 80, std::chrono::milliseconds(5));
    ASSERT_TRUE(rig.events.wait_count(2));
    auto events = rig.events.events();
    EXPECT_EQ(kind(events[0]), "error");
    EXPECT_NE(std::get<TcpFailed>(events[0]).message.find("failed to lookup address"), std::string::npos);
    EXPECT_EQ(kind(events[1]), "close");
}

}  // namespace
}  // namespace vorn
