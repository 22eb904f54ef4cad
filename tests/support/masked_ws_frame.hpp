// A page's WebSocket frame as a browser sends it: masked, with the shortest length form unless the
// test gives its own length bytes.
#pragma once

#include <string>
#include <string_view>

namespace vorn::test {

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

}  // namespace vorn::test
