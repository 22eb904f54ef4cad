// The one reading of UTF-8: each character is checked against Unicode's table of well-formed byte
// sequences (no overlong forms, surrogates or code points past U+10FFFF).
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn {

// One step through a text: a whole character, or the longest start of one that can't be completed
// (one byte at least). Lossy decoding puts one U+FFFD for such a start; error texts name its length.
struct Utf8Step {
    std::size_t length = 0;   // bytes of the character, or of the ill-formed start
    char32_t code_point = 0;  // U+FFFD when ill-formed
    bool valid = false;
    bool cut_short = false;   // ill-formed only because the text ends inside the character
};

// The step at `at` (which must be inside the text).
Utf8Step read_utf8_char(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

}  // namespace vorn
