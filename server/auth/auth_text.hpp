// Text rules of sign-in: Unicode white space, character counts and SHA-256.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// The Unicode White_Space set (tab, line breaks, space, U+0085, U+00A0, U+2000-U+200A, ...).
bool is_white_space(char32_t c);

// Drops Unicode white space from both ends of a UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Number of Unicode characters of a UTF-8 text (an invalid byte counts as one).
std::size_t count_chars(std::string_view text);

// The 32 bytes of SHA-256, and the same as 64 lowercase hex digits.
std::string sha256_bytes(std::string_view data);
std::string sha256_hex(std::string_view data);

}  // namespace vorn
