// What a UDP socket task posts back to its driver thread, and the commands it takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "runtime/engine/js_value.hpp"

namespace vorn {

// The socket is bound to this local address.
struct UdpListening {
    std::string address;
    std::uint16_t port = 0;
};
// One datagram and its sender.
struct UdpMessage {
    std::string address;
    std::uint16_t port = 0;
    Bytes bytes;
};
// The outcome of one Send.
struct UdpSent {
    std::uint32_t seq = 0;
    std::optional<std::string> error;
};
struct UdpError {
    std::string message;
};

struct UdpEvent {
    std::variant<UdpListening, UdpMessage, UdpSent, UdpError> value;

    bool is_error() const { return std::holds_alternative<UdpError>(value); }
};

struct UdpBind {
    std::uint16_t port = 0;
    std::string address;  // empty: every interface
};
struct UdpSend {
    std::uint32_t seq = 0;
    Bytes bytes;
    std::uint16_t port = 0;
    std::string address;  // empty: 127.0.0.1
};
struct UdpSetBroadcast {
    bool on = false;
};
using UdpCommand = std::variant<UdpBind, UdpSend, UdpSetBroadcast>;

}  // namespace vorn
