/*
 * Builds outgoing frames and takes incoming ones apart. Reading is a state machine kept between
 * calls: a header is taken only when whole, then its payload is unmasked piece by piece as it
 * arrives, and a finished frame either ends in a step for the caller or adds to the message being
 * gathered. Control frames gather in a buffer of their own, since they may come between the pieces
 * of a message. The caller drops the consumed bytes after each step and passes the rest again,
 * with more input after need_more.
 */
#include "server/live/ws_frames.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace vorn {

namespace {

bool is_control(WsOpcode op) { return static_cast<unsigned char>(op) >= 8; }

bool known_opcode(unsigned char op) { return op <= 2 || (op >= 8 && op <= 10); }

// Codes a peer may send in a close frame.
bool valid_close_code(std::uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;
    return code >= 1000 && code <= 1011 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

void append_ws_frame(std::string& out, WsOpcode opcode, std::string_view payload) {
    out.push_back(static_cast<char>(0x80 | static_cast<unsigned char>(opcode)));
    // The length takes its shortest form, high byte first: 125 fits the second byte, 300 goes out
    // as 126, 1, 44, and 65536 as 127 and eight bytes.
    std::uint64_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xffff) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    }
    out.append(payload);
}

std::string ws_frame(WsOpcode opcode, std::string_view payload) {
    std::string out;
    // The longest header is 2 bytes plus an 8-byte length.
    out.reserve(payload.size() + 10);
    append_ws_frame(out, opcode, payload);
    return out;
}

std::string ws_close_frame(std::uint16_t code) {
    if (code == WS_CLOSE_NO_STATUS) return ws_frame(WsOpcode::close, {});
    char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code)};
    return ws_frame(WsOpcode::close, std::string_view(body, 2));
}

WsReadStep WsFrameReader::step(std::string_view in) {
    std::size_t pos = 0;
    auto fail = [&](std::uint16_t code) { return WsReadStep{WsReadStep::fail, pos, code}; };
    for (;;) {
        if (!in_frame_) {
            if (in.size() - pos < 2) return {WsReadStep::need_more, pos, 0};
            auto b0 = static_cast<unsigned char>(in[pos]);
            auto b1 = static_cast<unsigned char>(in[pos + 1]);
            std::size_t length_bytes = (b1 & 0x7f) == 126 ? 2 : (b1 & 0x7f) == 127 ? 8 : 0;
            std::size_t header = 2 + length_bytes + 4;
            // Only the first two bytes are needed to refuse what can't be sound.
            if ((b0 & 0x70) != 0 || !(b1 & 0x80) || !known_opcode(b0 & 0x0f)) return fail(WS_CLOSE_PROTOCOL_ERROR);
            // Nothing of a partial header is consumed, so the next call reads it again from its
            // first byte.
            if (in.size() - pos < header) return {WsReadStep::need_more, pos, 0};
            std::uint64_t length = b1 & 0x7f;
            if (length_bytes > 0) {
                length = 0;
                for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | static_cast<unsigned char>(in[pos + 2 + i]);
                // lengths take their shortest form, and the top bit of the long one is clear
                if ((length_bytes == 2 && length < 126) || (length_bytes == 8 && (length <= 0xffff || length >> 63)))
                    return fail(WS_CLOSE_PROTOCOL_ERROR);
            }
            auto op = static_cast<WsOpcode>(b0 & 0x0f);
            bool fin = b0 & 0x80;
            if (is_control(op)) {
                if (!fin || length > 125) return fail(WS_CLOSE_PROTOCOL_ERROR);
                control_.clear();
            } else {
                // A continuation needs an open message, and a new text or binary frame needs none
                // open.
                if ((op == WsOpcode::continuation) != in_message_) return fail(WS_CLOSE_PROTOCOL_ERROR);
                if (op != WsOpcode::continuation) {
                    in_message_ = true;
                    message_op_ = op;
                    message_size_ = 0;
                    message_.clear();
                }
                // Subtracting can't wrap, as message_size_ never passes limit_, while a sum with a
                // 64-bit length could. With a limit of 100 and 60 bytes gathered, a piece of 50
                // fails against the 40 left.
                if (length > limit_ - message_size_) return fail(WS_CLOSE_TOO_BIG);
                message_size_ += length;
                // Room grows with the bytes that come, not with the length a frame declares: a page
                // that announces a large message and trickles it holds only what it sent.
                if (message_op_ == WsOpcode::text) message_.reserve(std::min<std::uint64_t>(message_size_, WS_KEEP_ROOM));
            }
            std::copy_n(in.data() + pos + 2 + length_bytes, 4, reinterpret_cast<char*>(mask_));
            mask_at_ = 0;
            frame_op_ = op;
            frame_fin_ = fin;
            remaining_ = length;
            in_frame_ = true;
            pos += header;
        }

        // May be 0, for an empty frame or when the input ends with the header; only the empty
        // frame goes on to the switch.
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - pos));
        std::string* into = is_control(frame_op_) ? &control_ : message_op_ == WsOpcode::text ? &message_ : nullptr;
        if (into) {
            std::size_t at = into->size();
            into->append(in.data() + pos, take);
            // The mask position runs on over calls: after 3 bytes in one call, the next starts
            // with mask_[3], then mask_[0].
            for (std::size_t i = 0; i < take; ++i) (*into)[at + i] ^= static_cast<char>(mask_[(mask_at_ + i) & 3]);
        }
        mask_at_ += take;
        remaining_ -= take;
        pos += take;
        if (remaining_ > 0) return {WsReadStep::need_more, pos, 0};
        in_frame_ = false;

        switch (frame_op_) {
            case WsOpcode::ping:
                payload_.swap(control_);
                return {WsReadStep::ping, pos, 0};
            case WsOpcode::pong:
                return {WsReadStep::pong, pos, 0};
            case WsOpcode::close: {
                if (control_.empty()) return {WsReadStep::close, pos, WS_CLOSE_NO_STATUS};
                if (control_.size() == 1) return fail(WS_CLOSE_PROTOCOL_ERROR);
                auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(control_[0]) << 8) |
                                                       static_cast<unsigned char>(control_[1]));
                if (!valid_close_code(code)) return fail(WS_CLOSE_PROTOCOL_ERROR);
                if (!is_valid_utf8(std::string_view(control_).substr(2))) return fail(WS_CLOSE_BAD_TEXT);
                return {WsReadStep::close, pos, code};
            }
            default:
                break;
        }
        // A piece that isn't the last keeps in_message_ set, and the loop goes on with the next
        // frame in the same input.
        if (!frame_fin_) continue;
        in_message_ = false;
        if (message_op_ == WsOpcode::binary) return {WsReadStep::binary, pos, 0};
        // Checked on the whole message, as a character may be split between two frames.
        if (!is_valid_utf8(message_)) return fail(WS_CLOSE_BAD_TEXT);
        payload_.swap(message_);
        message_.clear();
        return {WsReadStep::text, pos, 0};
    }
}

void WsFrameReader::release_payload() {
    payload_.clear();
    give_back_if_large(payload_);
    // A ping may be released while a split message is still being gathered; its bytes in message_
    // must stay.
    if (!in_message_) give_back_if_large(message_);
}

}  // namespace vorn
