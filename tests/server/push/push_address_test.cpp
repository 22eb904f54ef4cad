// Which addresses a push may go to: public ones only, loopback also when a test allows it.
#include "server/push/push_address.hpp"

#include <string>

#include <gtest/gtest.h>

#include "server/push/push_endpoint.hpp"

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

// The ranges the special-purpose registries mark as not globally reachable, and tunnel addresses
// judged by the IPv4 address they carry: each is refused as a literal endpoint host and as an
// address a lookup returns (both go through the same check).
TEST(PushAddress, SpecialPurposeRangesAndTunnelsAreRefused) {
    struct Case {
        const char* address;
        bool allowed;
    } cases[] = {
        // 6to4 (2002::/16): the IPv4 address in bits 16-47.
        {"2002:7f00:1::", false},       // 127.0.0.1
        {"2002:c0a8:101::1", false},    // 192.168.1.1
        {"2002:a00:1::", false},        // 10.0.0.1
        {"2002:c000:201::", false},     // 192.0.2.1
        {"2002:808:808::1", true},      // 8.8.8.8
        // Teredo (2001::/32): the client's IPv4 address is the last 32 bits inverted.
        {"2001:0:4136:e378:8000:63bf:80ff:fffe", false},  // 127.0.0.1
        {"2001:0:4136:e378:8000:63bf:3f57:fefe", false},  // 192.168.1.1
        {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", true},   // 8.8.8.8
        // NAT64: the well-known prefix carries the address; the local-use one stays inside.
        {"64:ff9b:1::7f00:1", false},
        {"64:ff9b:1::808:808", false},
        {"64:ff9b::7f00:1", false},
        {"64:ff9b::c000:201", false},
        {"64:ff9b::808:808", true},
        // IPv4 special-purpose blocks.
        {"192.0.0.1", false},
        {"192.0.0.8", false},
        {"192.0.0.170", false},
        {"192.0.0.9", true},  // PCP anycast
        {"192.0.0.10", true},  // TURN anycast
        {"192.0.2.1", false},
        {"198.18.0.1", false},
        {"198.19.255.255", false},
        {"198.20.0.0", true},
        {"198.17.255.255", true},
        {"198.51.100.7", false},
        {"203.0.113.9", false},
        {"192.31.196.1", true},
        {"192.175.48.1", true},
        {"::ffff:198.51.100.7", false},
        // IPv6 special-purpose blocks.
        {"100::1", false},
        {"2001::1", false},              // Teredo around 255.255.255.254
        {"2001:2::1", false},            // benchmarking
        {"2001:10::1", false},           // ORCHID
        {"2001:1ff::1", false},          // IETF protocol assignments
        {"2001:1::1", true},             // PCP anycast
        {"2001:1::2", true},             // TURN anycast
        {"2001:1::4", false},
        {"2001:3::1", true},             // AMT
        {"2001:4:112::1", true},         // AS112
        {"2001:20::1", true},            // ORCHIDv2
        {"2001:200::1", true},           // just past 2001::/23
        {"2001:db8::1", false},          // documentation
        {"3fff::1", false},              // documentation
        {"5f00::1", false},              // segment routing
        {"2620:4f:8000::1", true},
        // Public hosts stay allowed.
        {"8.8.8.8", true},
        {"2606:4700::1111", true},
        {"2a00:1450:4001::1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto address = boost::asio::ip::make_address(c.address);
        EXPECT_EQ(is_public_push_address(address), c.allowed);
        EXPECT_EQ(is_allowed_push_address(address, true), c.allowed);
        std::string host = address.is_v6() ? "[" + std::string(c.address) + "]" : std::string(c.address);
        EXPECT_EQ(is_storable_push_endpoint("https://" + host + "/push/abc", false), c.allowed);
    }
}

}  // namespace
}  // namespace vorn
