#include "common/url_password_mask.hpp"

#include "common/ascii_text.hpp"

namespace vorn {

namespace {

bool is_scheme_char(char c) {
    return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where an address written in running text ends: at white space, or at the quote or bracket that
// encloses it.
bool ends_address(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '`';
}

// A scheme of at least one character before `separator` ("://"), beginning with a letter.
bool has_scheme_before(std::string_view text, std::size_t separator) {
    std::size_t start = separator;
    while (start > 0 && is_scheme_char(text[start - 1])) --start;
    while (start < separator && !is_letter(text[start])) ++start;
    return start < separator;
}

}  // namespace

std::string mask_url_passwords(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t at = 0;
    while ((at = text.find("://", at)) != std::string_view::npos) {
        std::size_t begin = at + 3;
        std::size_t end = begin;
        while (end < text.size() && !ends_address(text[end])) ++end;
        std::string_view address = text.substr(begin, end - begin);
        auto last_at = address.rfind('@');
        auto colon = address.find(':');
        if (has_scheme_before(text, at) && last_at != std::string_view::npos && colon < last_at) {
            out.append(text.substr(copied, begin + colon + 1 - copied));
            out += "***";
            copied = begin + last_at;
        }
        at = end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace vorn
