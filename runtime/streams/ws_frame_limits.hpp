// Reads the frame headers in what a WebSocket server sends, so a frame or a message over the
// limits is refused as soon as its header arrives, with the sizes in the text. The WebSocket
// library knows only a message limit, and says nothing of sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

class WsFrameLimits {
public:
    WsFrameLimits(std::uint64_t frame_max, std::uint64_t message_max) : frame_max_(frame_max), message_max_(message_max) {}

    // Takes the next bytes from the server, the handshake's HTTP response first. False once a
    // header broke a limit (and for every byte after that).
    bool feed(const std::uint8_t* data, std::size_t size);

    // How the limit was broken, e.g. "Message too long: 16777217 > 16777216".
    const std::optional<std::string>& violation() const { return violation_; }

private:
    enum class Phase { HttpResponse, Header, Payload };

    void header_complete();

    std::uint64_t frame_max_;
    std::uint64_t message_max_;
    Phase phase_ = Phase::HttpResponse;
    int response_end_matched_ = 0;  // bytes of "\r\n\r\n" seen in a row
    std::uint8_t header_[14] = {};
    std::size_t header_size_ = 0;
    std::uint64_t payload_left_ = 0;
    std::uint64_t message_size_ = 0;  // data bytes of the message being received
    std::optional<std::string> violation_;
};

}  // namespace vorn
