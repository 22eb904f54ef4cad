// What a driver's WebSocket and its connection task say to each other: commands from the
// JavaScript side (over the socket's own channel) and events back to the driver thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn {

using WsBytes = std::vector<std::uint8_t>;

struct WsSendCommand {
    std::uint32_t seq = 0;
    WsBytes bytes;
    bool binary = false;
};
struct WsCloseCommand {
    std::optional<std::uint16_t> code;  // none: a close frame without payload
    std::string reason;
};
struct WsPingCommand {
    WsBytes bytes;
};
using WsCommand = std::variant<WsSendCommand, WsCloseCommand, WsPingCommand>;

struct WsOpenEvent {
    std::string protocol;
};
struct WsMessageEvent {
    WsBytes bytes;
    bool binary = false;
};
struct WsSentEvent {
    std::uint32_t seq = 0;
    std::optional<std::string> error;
};
struct WsErrorEvent {
    std::string message;
};
struct WsCloseEvent {
    std::uint16_t code = 1006;
    std::string reason;
};
using WsEvent = std::variant<WsOpenEvent, WsMessageEvent, WsSentEvent, WsErrorEvent, WsCloseEvent>;

}  // namespace vorn
