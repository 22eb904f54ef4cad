// Which addresses a push request may go to. Real push services are public hosts; an endpoint that
// names (or resolves to) an address of this machine or its network would let a page make the
// server connect to anything inside it.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace vorn {

// False for every block the IANA special-purpose registries mark as not globally reachable
// (loopback, private, link-local, shared, documentation, benchmarking, protocol assignments, local
// NAT64, ...), for multicast and site-local, and for an IPv6 address that carries such an IPv4 one:
// IPv4-mapped, IPv4-compatible, NAT64 (64:ff9b::/96), 6to4 (2002::/16) and Teredo (2001::/32).
bool is_public_push_address(const boost::asio::ip::address& address);

// 127/8 and ::1, also IPv4-mapped.
bool is_loopback_push_address(const boost::asio::ip::address& address);

// Whether a push may go to the address: public, or loopback when `allow_loopback` (tests only).
inline bool is_allowed_push_address(const boost::asio::ip::address& address, bool allow_loopback) {
    return is_public_push_address(address) || (allow_loopback && is_loopback_push_address(address));
}

}  // namespace vorn
