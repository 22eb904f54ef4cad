/*
 * Follows the server's byte stream far enough to know every frame's size before its payload
 * arrives. feed() skips the HTTP response up to its blank line, then alternates between collecting
 * a header and skipping the payload it announced. header_complete() decodes each finished header
 * and checks it against both limits. All progress sits in members, so input may be split at any
 * byte.
 */
#include "runtime/streams/ws_frame_limits.hpp"

#include <algorithm>

namespace vorn {

namespace {

// Bytes a header needs once its first two are known: the extended length and the mask key.
std::size_t header_length(std::uint8_t second) {
    // The longest result, 2 + 8 + 4 = 14, is the size of header_. A second byte of 0xFE gives 2 +
    // 2 + 4 = 8.
    std::size_t length = 2;
    std::uint8_t short_length = second & 0x7F;
    if (short_length == 126) length += 2;
    if (short_length == 127) length += 8;
    if (second & 0x80) length += 4;
    return length;
}

std::string too_long(std::uint64_t size, std::uint64_t limit) {
    return "Message too long: " + std::to_string(size) + " > " + std::to_string(limit);
}

}  // namespace

bool WsFrameLimits::feed(const std::uint8_t* data, std::size_t size) {
    static constexpr char response_end[] = "\r\n\r\n";
    std::size_t i = 0;
    while (i < size && !violation_) {
        switch (phase_) {
        case Phase::HttpResponse: {
            char c = static_cast<char>(data[i++]);
            // On a mismatch a '\r' counts as a new first match, so "\r\r\n\r\n" still ends the
            // response.
            if (c == response_end[response_end_matched_]) ++response_end_matched_;
            else response_end_matched_ = c == '\r' ? 1 : 0;
            if (response_end_matched_ == 4) phase_ = Phase::Header;
            break;
        }
        case Phase::Header:
            header_[header_size_++] = data[i++];
            if (header_size_ >= 2 && header_size_ == header_length(header_[1])) header_complete();
            break;
        case Phase::Payload: {
            // The minimum is taken in 64 bits, so a huge announced length isn't cut down before
            // the comparison.
            auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size - i));
            i += skip;
            payload_left_ -= skip;
            if (payload_left_ == 0) phase_ = Phase::Header;
            break;
        }
        }
    }
    return !violation_;
}

void WsFrameLimits::header_complete() {
    std::uint8_t opcode = header_[0] & 0x0F;
    bool final_frame = header_[0] & 0x80;
    std::uint64_t payload = header_[1] & 0x7F;
    if (payload >= 126) {
        std::size_t width = payload == 126 ? 2 : 8;
        payload = 0;
        for (std::size_t k = 0; k < width; ++k) payload = (payload << 8) | header_[2 + k];
    }
    header_size_ = 0;
    payload_left_ = payload;
    phase_ = payload > 0 ? Phase::Payload : Phase::Header;
    // Control frames may arrive between the fragments of a message, so they must leave
    // message_size_ alone.
    if (opcode >= 8) return;  // control frames are the library's to judge
    if (payload > frame_max_) {
        violation_ = too_long(payload, frame_max_);
        return;
    }
    if (opcode != 0) message_size_ = 0;  // a new message; 0 continues the current one
    message_size_ += payload;
    // Four 16 MiB fragments reach a 64 MiB limit exactly and pass; one more byte breaks it.
    if (message_size_ > message_max_) {
        violation_ = too_long(message_size_, message_max_);
        return;
    }
    if (final_frame) message_size_ = 0;
}

}  // namespace vorn
