// Which addresses a push may go to: public ones only, loopback also when a test allows it.
#include "server/push/push_address.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(PushAddress, OnlyPublicAddressesAreAllowed) {
    struct Case {
        const char* address;
        bool is_public;
        // Left out in rows that aren't loopback. No row is both public and loopback.
        bool loopback = false;
    } cases[] = {
        {"8.8.8.8", true},
        {"1.1.1.1", true},
        {"172.15.255.255", true},
        {"172.32.0.0", true},
        {"100.63.255.255", true},
        {"100.128.0.0", true},
        {"169.253.255.255", true},
        {"223.255.255.255", true},
        {"2a00:1450:4001::1", true},
        {"::ffff:8.8.8.8", true},
        {"64:ff9b::808:808", true},
        {"0.0.0.0", false},
        {"0.1.2.3", false},
        {"10.0.0.1", false},
        {"100.64.0.1", false},
        {"100.127.255.255", false},
        {"127.0.0.1", false, true},
        {"127.255.0.9", false, true},
        {"169.254.169.254", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"192.168.0.1", false},
        {"224.0.0.251", false},
        {"239.255.255.250", false},
        {"240.0.0.1", false},
        {"255.255.255.255", false},
        {"::", false},
        {"::1", false, true},
        {"::ffff:127.0.0.1", false, true},
        {"::ffff:10.1.1.1", false},
        {"::ffff:169.254.1.1", false},
        {"::10.1.1.1", false},
        {"64:ff9b::a00:1", false},
        {"fc00::1", false},
        {"fd00:1234::1", false},
        {"fe80::1", false},
        {"febf::1", false},
        {"fec0::1", false},
        {"ff02::1", false},
        {"ff0e::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto address = boost::asio::ip::make_address(c.address);
        EXPECT_EQ(is_public_push_address(address), c.is_public);
        EXPECT_EQ(is_loopback_push_address(address), c.loopback);
        EXPECT_EQ(is_allowed_push_address(address, false), c.is_public);
        EXPECT_EQ(is_allowed_push_address(address, true), c.is_public || c.loopback);
    }
}

}  // namespace
}  // namespace vorn
