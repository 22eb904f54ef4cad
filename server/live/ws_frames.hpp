// WebSocket frames as "/ws" writes and reads them once the upgrade is done: the server's frames go out
// whole and unmasked, so a hub message is framed once for every page; the pages' frames come in masked,
// maybe split, and are gathered into messages within a size limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

enum class WsOpcode : unsigned char { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Close codes the socket sends.
inline constexpr std::uint16_t WS_CLOSE_NORMAL = 1000;
inline constexpr std::uint16_t WS_CLOSE_PROTOCOL_ERROR = 1002;
inline constexpr std::uint16_t WS_CLOSE_NO_STATUS = 1005;  // received without a code; never sent
inline constexpr std::uint16_t WS_CLOSE_BAD_TEXT = 1007;
inline constexpr std::uint16_t WS_CLOSE_TOO_BIG = 1009;

// A buffer that grew past this for one long message or burst is given back once it is done with, so
// an idle socket holds little whatever it once carried.
inline constexpr std::size_t WS_KEEP_ROOM = 64 * 1024;
inline void give_back_if_large(std::string& s) {
    if (s.capacity() > WS_KEEP_ROOM) std::string().swap(s);
}

// Appends one whole frame (FIN set, no mask) carrying `payload`.
void append_ws_frame(std::string& out, WsOpcode opcode, std::string_view payload);
std::string ws_frame(WsOpcode opcode, std::string_view payload);
// A close frame with `code`; with WS_CLOSE_NO_STATUS, one without a body.
std::string ws_close_frame(std::uint16_t code);

// One thing found in the incoming bytes.
struct WsReadStep {
    enum Kind { need_more, text, binary, ping, pong, close, fail } kind = need_more;
    std::size_t consumed = 0;  // bytes of the input taken, whatever the kind
    std::uint16_t code = 0;    // close: the peer's code (WS_CLOSE_NO_STATUS without one); fail: the code to close with
};

// Reads a page's frames from bytes as they arrive. A message past `message_limit` bytes fails with
// WS_CLOSE_TOO_BIG as soon as its length is known, before its bytes are held.
class WsFrameReader {
public:
    explicit WsFrameReader(std::size_t message_limit) : limit_(message_limit) {}

    // Takes what it can of `input`; a text, ping or close step leaves its payload in payload().
    // After a fail step the reader must not be used again.
    WsReadStep step(std::string_view input);
    const std::string& payload() const { return payload_; }
    // Done with the last payload: a large message's room is given back, not kept for the socket's life.
    void release_payload();

private:
    std::size_t limit_;
    // the frame being read
    bool in_frame_ = false;
    bool frame_fin_ = false;
    WsOpcode frame_op_ = WsOpcode::continuation;
    std::uint64_t remaining_ = 0;
    unsigned char mask_[4] = {};
    std::size_t mask_at_ = 0;
    // the message being gathered, over one or more frames
    bool in_message_ = false;
    WsOpcode message_op_ = WsOpcode::text;
    std::uint64_t message_size_ = 0;
    std::string message_;  // a text message's bytes (a binary one's are dropped)
    std::string control_;  // a control frame's payload
    std::string payload_;  // what the last step found
};

}  // namespace vorn
