// WebSocket frames as raw bytes, for tests that speak to a socket below the WebSocket layer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::test {

// A page's frame as a browser sends it: masked, with the shortest length form unless the test gives
// its own length bytes.
inline std::string masked_frame(unsigned char first, std::string_view payload, std::string length_bytes = "") {
    std::string out(1, static_cast<char>(first));
    const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (!length_bytes.empty()) {
        out += length_bytes;
    } else if (payload.size() < 126) {
        out.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() <= 0xffff) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size()));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(payload.size() >> shift));
    }
    out.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
    return out;
}

// Writes `count` pings of 125 bytes, each starting with its number, in writes of about 64 KiB.
inline void write_numbered_pings(boost::asio::ip::tcp::socket& socket, int count) {
    std::string batch;
    for (int i = 0; i < count; ++i) {
        std::string payload = std::to_string(i);
        payload.resize(125, 'p');
        batch += masked_frame(0x89, payload);
        if (batch.size() >= 64 * 1024 || i == count - 1) {
            boost::asio::write(socket, boost::asio::buffer(batch));
            batch.clear();
        }
    }
}

// The server's frames in `bytes` (unmasked, whole), as opcode and payload; bytes that make no whole
// frame at the end come as opcode -1.
inline std::vector<std::pair<int, std::string>> server_frames(const std::string& bytes) {
    std::vector<std::pair<int, std::string>> out;
    std::size_t at = 0;
    while (at + 2 <= bytes.size()) {
        int op = static_cast<unsigned char>(bytes[at]) & 0x0f;
        std::size_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7f, head = 2;
        if (length == 126 && at + 4 <= bytes.size()) {
            length = (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
            head = 4;
        }
        if (length >= 126 || at + head + length > bytes.size()) break;
        out.emplace_back(op, bytes.substr(at + head, length));
        at += head + length;
    }
    if (at != bytes.size()) out.emplace_back(-1, bytes.substr(at));
    return out;
}

// Everything the peer sends on `socket` until it hangs up.
inline std::string read_to_end(boost::asio::ip::tcp::socket& socket) {
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
        std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) return out;
    }
}

}  // namespace vorn::test
