/*
 * Checks the hub that passes JSON messages from any thread to every subscribed receiver. A publish
 * queues the message for the receivers present at that moment and wakes them; each receiver then
 * empties its own queue at its own pace, as texts or as ready WebSocket frames. A queue is
 * bounded, so a slow receiver loses its oldest messages and never holds up the publisher.
 */
#include "server/live/live_hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vorn {
namespace {

TEST(LiveHub, NoReceiverMeansNothingIsKept) {
    LiveHub hub;
    hub.publish(Json{{"type", "x"}, {"n", 1}});
    int wakes = 0;
    auto rx = hub.subscribe([&] { ++wakes; });
    EXPECT_FALSE(rx->try_recv());  // only what follows the subscription
    hub.publish(Json{{"type", "x"}, {"n", 2}});
    EXPECT_EQ(wakes, 1);
    auto text = rx->try_recv();
    ASSERT_TRUE(text);
    // The first star opens the optional, the second the shared text.
    EXPECT_EQ(**text, R"({"type":"x","n":2})");
}

TEST(LiveHub, ASlowReceiverGetsTheNewest1024InOrder) {
    LiveHub hub;
    auto rx = hub.subscribe([] {});
    for (int i = 0; i < 1500; ++i) hub.publish(Json{{"type", "n"}, {"i", i}});
    std::vector<int> got;
    while (auto t = rx->try_recv()) got.push_back(Json::parse(**t)["i"].get<int>());
    ASSERT_EQ(got.size(), LiveHub::CAPACITY);
    // 1500 messages into 1024 places drop the oldest 476, numbered 0 to 475.
    EXPECT_EQ(got.front(), 1500 - 1024);
    EXPECT_EQ(got.back(), 1499);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    hub.publish(Json{{"type", "n"}, {"i", 1500}});
    EXPECT_EQ(Json::parse(**rx->try_recv())["i"], 1500);  // still open after lagging
}

TEST(LiveHub, ReceiverCountFollowsSubscriptions) {
    LiveHub hub;
    {
        auto a = hub.subscribe([] {});
        auto b = hub.subscribe([] {});
        EXPECT_EQ(hub.receiver_count(), 2u);
    }
    EXPECT_EQ(hub.receiver_count(), 0u);
}

// Four threads with 200 messages each make 800, below the capacity of 1024, so a lower count would
// mean a lost message and not a dropped one.
TEST(LiveHub, PublishersOnManyThreadsLoseNothingWithinCapacity) {
    LiveHub hub;
    auto rx = hub.subscribe([] {});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) hub.publish(Json{{"type", "n"}, {"t", t}, {"i", i}});
        });
    for (auto& t : threads) t.join();
    int count = 0;
    while (rx->try_recv()) ++count;
    EXPECT_EQ(count, 800);
}

// Each message is one finished WebSocket text frame, made once and shared by every page; a page
// takes what waits in one go, within the count and bytes asked for.
TEST(LiveHub, MessagesAreFramedOnceForEveryPage) {
    LiveHub hub;
    auto a = hub.subscribe([] {});
    auto b = hub.subscribe([] {});
    hub.publish(Json{{"type", "x"}});
    Json big{{"type", "big"}, {"s", std::string(300, 'y')}};
    hub.publish(big);
    hub.publish(Json{{"type", "z"}});
    std::vector<SharedFrame> fa, fb;
    EXPECT_EQ(a->take_frames(fa, 100, 1 << 20), 3u);
    EXPECT_EQ(b->take_frames(fb, 2, 1 << 20), 2u);
    // The waiting frame has 14 bytes, more than the limit of 1, yet it is handed over: otherwise a
    // large message would block its queue for good.
    EXPECT_EQ(b->take_frames(fb, 100, 1), 1u);
    EXPECT_EQ(a->take_frames(fa, 100, 1 << 20), 0u);
    ASSERT_EQ(fb.size(), 3u);
    // Equal pointers, not just equal bytes: both pages hold the same frame.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(fa[i].get(), fb[i].get());
    // 0x81 marks a final text frame and 0x0c is the length, 12.
    EXPECT_EQ(fa[0]->bytes, "\x81\x0c" R"({"type":"x"})");
    std::string text = to_compact(big);
    ASSERT_EQ(text.size(), 321u);
    // 0x7e announces the longer length form, high byte first: 0x0141 is 256 + 65 = 321.
    EXPECT_EQ(fa[1]->bytes, std::string("\x81\x7e\x01\x41", 4) + text);  // a two-byte length past 125
    EXPECT_EQ(fa[1]->text(), text);
}
}  // namespace
}  // namespace vorn
