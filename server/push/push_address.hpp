// Which addresses a push request may go to. Real push services are public hosts; an endpoint that
// names (or resolves to) an address of this machine or its network would let a page make the
// server connect to anything inside it.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace vorn {

// False for loopback, link-local, private (10/8, 172.16/12, 192.168/16, fc00::/7, fec0::/10),
// shared (100.64/10), "this network" (0/8), multicast, reserved (240/4) and unspecified addresses,
// also when written as IPv4-mapped, IPv4-compatible or NAT64 (64:ff9b::/96) IPv6 addresses.
bool is_public_push_address(const boost::asio::ip::address& address);

// 127/8 and ::1, also IPv4-mapped.
bool is_loopback_push_address(const boost::asio::ip::address& address);

// Whether a push may go to the address: public, or loopback when `allow_loopback` (tests only).
inline bool is_allowed_push_address(const boost::asio::ip::address& address, bool allow_loopback) {
    return is_public_push_address(address) || (allow_loopback && is_loopback_push_address(address));
}

}  // namespace vorn
