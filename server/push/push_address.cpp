#include "server/push/push_address.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace vorn {

namespace ip = boost::asio::ip;

namespace {

struct V4Block {
    std::uint32_t start;
    int bits;
};

bool in_v4_block(std::uint32_t address, const V4Block& block) {
    return (address >> (32 - block.bits)) == (block.start >> (32 - block.bits));
}

// Inside blocks refused below, yet reachable from anywhere (anycast services).
constexpr V4Block V4_GLOBAL_EXCEPTIONS[] = {
    {0xC0000009, 32},  // 192.0.0.9: PCP anycast
    {0xC000000A, 32},  // 192.0.0.10: TURN relay anycast
};

// The blocks the IPv4 special-purpose registry marks as not globally reachable, and multicast.
constexpr V4Block V4_NOT_GLOBAL[] = {
    {0x00000000, 8},   // "this network"
    {0x0A000000, 8},   // private
    {0x64400000, 10},  // shared address space (carrier-grade NAT)
    {0x7F000000, 8},   // loopback
    {0xA9FE0000, 16},  // link-local
    {0xAC100000, 12},  // private
    {0xC0000000, 24},  // IETF protocol assignments (DS-Lite, NAT64 discovery, ...)
    {0xC0000200, 24},  // documentation (TEST-NET-1)
    {0xC0A80000, 16},  // private
    {0xC6120000, 15},  // benchmarking
    {0xC6336400, 24},  // documentation (TEST-NET-2)
    {0xCB007100, 24},  // documentation (TEST-NET-3)
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved, and the broadcast address
};

bool is_public_v4(const ip::address_v4& v4) {
    std::uint32_t a = v4.to_uint();
    for (const V4Block& block : V4_GLOBAL_EXCEPTIONS)
        if (in_v4_block(a, block)) return true;
    for (const V4Block& block : V4_NOT_GLOBAL)
        if (in_v4_block(a, block)) return false;
    return true;
}

using V6Bytes = ip::address_v6::bytes_type;

struct V6Block {
    V6Bytes start;
    int bits;
};

bool in_v6_block(const V6Bytes& address, const V6Block& block) {
    int whole = block.bits / 8;
    for (int i = 0; i < whole; ++i)
        if (address[i] != block.start[i]) return false;
    int rest = block.bits % 8;
    if (rest == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (address[whole] & mask) == (block.start[whole] & mask);
}

// The first bytes of a block; the rest are zero.
constexpr V6Bytes v6(std::initializer_list<std::uint8_t> leading) {
    V6Bytes bytes{};
    std::size_t i = 0;
    for (std::uint8_t b : leading) bytes[i++] = b;
    return bytes;
}

// Inside 2001::/23, yet reachable from anywhere.
const V6Block V6_GLOBAL_EXCEPTIONS[] = {
    {v6({0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}), 128},  // 2001:1::1 PCP anycast
    {v6({0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}), 128},  // 2001:1::2 TURN anycast
    {v6({0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}), 128},  // 2001:1::3 DNS-SD SRP anycast
    {v6({0x20, 0x01, 0x00, 0x03}), 32},                                             // 2001:3::/32 AMT
    {v6({0x20, 0x01, 0x00, 0x04, 0x01, 0x12}), 48},                                 // 2001:4:112::/48 AS112
    {v6({0x20, 0x01, 0x00, 0x20}), 28},                                             // 2001:20::/28 ORCHIDv2
    {v6({0x20, 0x01, 0x00, 0x30}), 28},                                             // 2001:30::/28 drone remote ID
};

// The blocks the IPv6 special-purpose registry marks as not globally reachable, and the scoped
// kinds of address (site-local, multicast). Addresses that carry an IPv4 one are judged by it first.
const V6Block V6_NOT_GLOBAL[] = {
    {v6({0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}), 48},  // 64:ff9b:1::/48 local-use translation
    {v6({0x01, 0x00}), 64},                          // 100::/64 discard-only
    {v6({0x01, 0x00, 0, 0, 0, 0, 0, 0x01}), 64},     // 100:0:0:1::/64 dummy prefix
    {v6({0x20, 0x01, 0x00, 0x00}), 23},              // 2001::/23 IETF protocol assignments
    {v6({0x20, 0x01, 0x0d, 0xb8}), 32},              // 2001:db8::/32 documentation
    {v6({0x3f, 0xff}), 20},                          // 3fff::/20 documentation
    {v6({0x5f, 0x00}), 16},                          // 5f00::/16 segment routing
    {v6({0xfc}), 7},                                 // unique local
    {v6({0xfe, 0x80}), 10},                          // link-local
    {v6({0xfe, 0xc0}), 10},                          // site-local, deprecated but still scoped
    {v6({0xff}), 8},                                 // multicast
};

ip::address_v4 v4_at(const V6Bytes& bytes, int at, std::uint8_t flip = 0) {
    return ip::address_v4(ip::address_v4::bytes_type{
        static_cast<unsigned char>(bytes[at] ^ flip), static_cast<unsigned char>(bytes[at + 1] ^ flip),
        static_cast<unsigned char>(bytes[at + 2] ^ flip), static_cast<unsigned char>(bytes[at + 3] ^ flip)});
}

// The IPv4 address a packet to this IPv6 one ends up at: mapped (::ffff:a.b.c.d), the old compatible
// form (::a.b.c.d, also :: and ::1), NAT64's well-known prefix (64:ff9b::a.b.c.d), 6to4
// (2002:aabb:ccdd::/48) and Teredo (2001::/32, the client's address inverted in the last 32 bits).
std::optional<ip::address_v4> carried_v4(const V6Bytes& bytes) {
    auto zeros = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            if (bytes[i] != 0) return false;
        return true;
    };
    bool mapped = zeros(0, 10) && bytes[10] == 0xff && bytes[11] == 0xff;
    bool compatible = zeros(0, 12);
    bool nat64 = bytes[0] == 0x00 && bytes[1] == 0x64 && bytes[2] == 0xff && bytes[3] == 0x9b && zeros(4, 12);
    if (mapped || compatible || nat64) return v4_at(bytes, 12);
    if (bytes[0] == 0x20 && bytes[1] == 0x02) return v4_at(bytes, 2);
    if (bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x00 && bytes[3] == 0x00) return v4_at(bytes, 12, 0xff);
    return std::nullopt;
}

bool is_public_v6(const ip::address_v6& address) {
    V6Bytes bytes = address.to_bytes();
    if (auto v4 = carried_v4(bytes)) return is_public_v4(*v4);
    for (const V6Block& block : V6_GLOBAL_EXCEPTIONS)
        if (in_v6_block(bytes, block)) return true;
    for (const V6Block& block : V6_NOT_GLOBAL)
        if (in_v6_block(bytes, block)) return false;
    return true;
}

}  // namespace

bool is_public_push_address(const ip::address& address) {
    return address.is_v4() ? is_public_v4(address.to_v4()) : is_public_v6(address.to_v6());
}

bool is_loopback_push_address(const ip::address& address) {
    if (address.is_v4()) return address.to_v4().is_loopback();
    const ip::address_v6& v6 = address.to_v6();
    if (v6.is_loopback()) return true;
    return v6.is_v4_mapped() && ip::make_address_v4(ip::v4_mapped, v6).is_loopback();
}

}  // namespace vorn
