#include "common/utf8.hpp"

namespace vorn {

Utf8Step read_utf8_char(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return {1, lead, true, false};
    // Length and the allowed range of the second byte by lead byte; later bytes are 80..BF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    char32_t code_point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, code_point = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, code_point = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, code_point = lead & 0x07;
    if (length == 0) return {1, 0xFFFD, false, false};
    if (lead == 0xE0) low = 0xA0;        // overlong below U+0800
    else if (lead == 0xED) high = 0x9F;  // surrogates
    else if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    else if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= text.size()) return {k, 0xFFFD, false, true};
        unsigned char next = byte(at + k);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return {k, 0xFFFD, false, false};
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return {length, code_point, true, false};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        Utf8Step step = read_utf8_char(text, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

}  // namespace vorn
