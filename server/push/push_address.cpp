#include "server/push/push_address.hpp"

#include <cstdint>
#include <optional>

namespace vorn {

namespace ip = boost::asio::ip;

namespace {

bool in_v4_block(std::uint32_t address, std::uint32_t block, int bits) {
    return (address >> (32 - bits)) == (block >> (32 - bits));
}

bool is_public_v4(const ip::address_v4& v4) {
    std::uint32_t a = v4.to_uint();
    struct Block {
        std::uint32_t start;
        int bits;
    };
    static constexpr Block non_public[] = {
        {0x00000000, 8},   // "this network"
        {0x0A000000, 8},   // private
        {0x64400000, 10},  // shared address space (carrier-grade NAT)
        {0x7F000000, 8},   // loopback
        {0xA9FE0000, 16},  // link-local
        {0xAC100000, 12},  // private
        {0xC0A80000, 16},  // private
        {0xE0000000, 4},   // multicast
        {0xF0000000, 4},   // reserved, and the broadcast address
    };
    for (const Block& block : non_public)
        if (in_v4_block(a, block.start, block.bits)) return false;
    return true;
}

// The IPv4 address an IPv6 one carries when it stands for one: mapped (::ffff:a.b.c.d), the old
// compatible form (::a.b.c.d, also :: and ::1) and NAT64's well-known prefix (64:ff9b::a.b.c.d).
std::optional<ip::address_v4> embedded_v4(const ip::address_v6& v6) {
    auto bytes = v6.to_bytes();
    auto zeros = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            if (bytes[i] != 0) return false;
        return true;
    };
    bool mapped = zeros(0, 10) && bytes[10] == 0xff && bytes[11] == 0xff;
    bool compatible = zeros(0, 12);
    bool nat64 = bytes[0] == 0x00 && bytes[1] == 0x64 && bytes[2] == 0xff && bytes[3] == 0x9b && zeros(4, 12);
    if (!mapped && !compatible && !nat64) return std::nullopt;
    return ip::address_v4(ip::address_v4::bytes_type{bytes[12], bytes[13], bytes[14], bytes[15]});
}

bool is_public_v6(const ip::address_v6& v6) {
    if (auto v4 = embedded_v4(v6)) return is_public_v4(*v4);
    auto bytes = v6.to_bytes();
    bool unique_local = (bytes[0] & 0xfe) == 0xfc;  // fc00::/7
    return !(v6.is_link_local() || v6.is_site_local() || v6.is_multicast() || unique_local);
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
