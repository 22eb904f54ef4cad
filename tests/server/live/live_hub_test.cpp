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
    EXPECT_EQ(**text, R"({"type":"x","n":2})");
}

TEST(LiveHub, ASlowReceiverGetsTheNewest1024InOrder) {
    LiveHub hub;
    auto rx = hub.subscribe([] {});
    for (int i = 0; i < 1500; ++i) hub.publish(Json{{"type", "n"}, {"i", i}});
    std::vector<int> got;
    while (auto t = rx->try_recv()) got.push_back(Json::parse(**t)["i"].get<int>());
    ASSERT_EQ(got.size(), LiveHub::CAPACITY);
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

}  // namespace
}  // namespace vorn
