/*
 * Loads the test-echo fixture driver, calls one action it knows and one it does not, then checks
 * both replies and the state that the first call left behind.
 */
#include <gtest/gtest.h>

#include "tests/runtime/host/driver_support.hpp"

using namespace vorn;
using namespace vorn::test;

TEST(DriverSmoke, EchoFixtureStartsAndAnswers) {
    EventLog log;
    auto started = load_driver_dir(fixture_dir("test-echo"), no_transport(), log.sink());
    ASSERT_TRUE(std::holds_alternative<DriverHandle>(started)) << std::get<std::string>(started);
    auto& handle = std::get<DriverHandle>(started);
    auto reply = call(handle, "echo", Json{{"power", "on"}});
    EXPECT_TRUE(reply.ok) << reply.error;
    reply = call(handle, "nope");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Unknown action: nope");
    auto states = driver_state_snapshot(handle);
    // An ASSERT, because the indexing below needs the entries to exist; it also expects "power" to
    // come first.
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0].first, "power");
    EXPECT_EQ(states[0].second, "on");
    for (auto& l : log.logs()) std::cout << "log: " << l << "\n";
    for (auto& e : log.errors()) std::cout << "error: " << e.where << ": " << e.message << "\n";
    stop_driver(std::move(handle));
}
