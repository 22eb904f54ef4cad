#include <gtest/gtest.h>

#include "server/auth/sign_in_throttle.hpp"
#include "tests/server/auth/auth_test_support.hpp"

namespace vorn {
namespace {

namespace ip = boost::asio::ip;

TEST(SignInThrottle, LockOutSchedule) {
    const std::pair<std::uint32_t, std::uint64_t> schedule[] = {
        {1, 0}, {4, 0}, {5, 30}, {6, 60}, {7, 120}, {8, 240}, {9, 480}, {10, 960}, {11, 1920}, {12, 3600}, {40, 3600},
    };
    for (auto& [tries, seconds] : schedule) EXPECT_EQ(SignInThrottle::lockout_seconds(tries), seconds) << tries;
}

TEST(SignInThrottle, CountsWrongTriesAndLocksOut) {
    test::TestClock clock;
    SignInThrottle throttle(clock.auth_clock().steady);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(throttle.admit("k").admitted);
        EXPECT_EQ(throttle.record_wrong("k"), 0u);
    }
    ASSERT_TRUE(throttle.admit("k").admitted);
    EXPECT_EQ(throttle.record_wrong("k"), 30u);
    auto refused = throttle.admit("k");
    EXPECT_FALSE(refused.admitted);
    EXPECT_EQ(refused.seconds_left, 30u);
    EXPECT_TRUE(throttle.admit("other").admitted);

    clock.advance(29);
    EXPECT_EQ(throttle.admit("k").seconds_left, 1u);
    clock.advance(1);
    ASSERT_TRUE(throttle.admit("k").admitted);
    EXPECT_EQ(throttle.record_wrong("k"), 60u);
    clock.advance(60);
    ASSERT_TRUE(throttle.admit("k").admitted);
    throttle.record_right("k");  // a right try clears the count
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(throttle.admit("k").admitted);
        EXPECT_EQ(throttle.record_wrong("k"), 0u);
    }
}

// Tries are reserved before they are checked: no more can be under way than may still be wrong.
TEST(SignInThrottle, TriesUnderWayCount) {
    test::TestClock clock;
    SignInThrottle throttle(clock.auth_clock().steady);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(throttle.admit("k").admitted);
    auto at_once = throttle.admit("k");
    EXPECT_FALSE(at_once.admitted);
    EXPECT_EQ(at_once.refusal, SignInThrottle::Refusal::TooManyAtOnce);
    EXPECT_EQ(at_once.seconds_left, 1u);
    throttle.release("k");  // a try that asked for a code doesn't count
    EXPECT_TRUE(throttle.admit("k").admitted);
    for (int i = 0; i < 4; ++i) throttle.record_wrong("k");
    EXPECT_FALSE(throttle.admit("k").admitted);  // one is still under way, and it is the last before a lock-out
    throttle.record_wrong("k");
    auto locked = throttle.admit("k");
    EXPECT_EQ(locked.seconds_left, 30u);
    EXPECT_EQ(locked.refusal, SignInThrottle::Refusal::LockedOut);
}

TEST(SignInClientKey, TrustsOnlyProxiesForForwardedAddresses) {
    auto trusted = parse_proxy_list(" 10.0.0.5 , not-an-address,fd00::7");
    ASSERT_EQ(trusted.size(), 2u);
    struct Case {
        std::string peer;
        std::vector<std::string> forwarded;
        std::string key;
    };
    const Case cases[] = {
        {"203.0.113.9", {}, "203.0.113.9"},
        {"203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},                   // not a proxy: its header is ignored
        {"127.0.0.1", {}, "127.0.0.1"},
        {"127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
        {"127.0.0.1", {"6.6.6.6, 198.51.100.1"}, "198.51.100.1"},          // the client chose the left part
        {"127.0.0.1", {"6.6.6.6", "198.51.100.1"}, "198.51.100.1"},         // a second header is appended to
        {"127.0.0.1", {"198.51.100.1, 10.0.0.5"}, "198.51.100.1"},          // through two trusted proxies
        {"127.0.0.1", {"garbage"}, "127.0.0.1"},
        {"127.0.0.1", {"198.51.100.1, garbage"}, "127.0.0.1"},
        {"::1", {" 2001:db8::1 "}, "2001:db8::1"},
        {"10.0.0.5", {"198.51.100.1"}, "198.51.100.1"},
        {"::ffff:10.0.0.5", {"198.51.100.1"}, "198.51.100.1"},              // mapped addresses are their IPv4 selves
        {"::ffff:203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},
        {"fd00::7", {"::ffff:198.51.100.1"}, "198.51.100.1"},
        {"127.0.0.1", {"198.51.100.1\x01"}, "127.0.0.1"},
    };
    for (auto& c : cases) {
        http::Request req{http::Verb::post, "/api/login", 11};
        for (auto& f : c.forwarded) req.insert("X-Forwarded-For", f);
        EXPECT_EQ(sign_in_client_key(ip::make_address(c.peer), req, trusted), c.key) << c.peer << " " << ::testing::PrintToString(c.forwarded);
    }
}

}  // namespace
}  // namespace vorn
