/*
 * Keeps the end of a text stream within a byte limit and joins its last lines for an error
 * message.
 */
#include "server/cameras/error_tail.hpp"

#include <vector>

#include "server/util/text.hpp"

namespace vorn {

void ErrorTail::append(std::string_view bytes) {
    text_ += replace_invalid_utf8(bytes);
    if (text_.size() <= MAX_BYTES) return;
    // At 4100 bytes the cut starts at 100, then moves past UTF-8 continuation bytes to the next
    // character.
    std::size_t cut = text_.size() - MAX_BYTES;
    while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
    text_.erase(0, cut);
}

std::string ErrorTail::last_lines(std::size_t count) const {
    std::vector<std::string_view> pieces;
    std::string_view rest = text_;
    for (;;) {
        auto feed = rest.find('\n');
        pieces.push_back(rest.substr(0, feed));
        if (feed == std::string_view::npos) break;
        rest.remove_prefix(feed + 1);
    }
    // Seven pieces with a count of 5 start at index 2; the comparison keeps the unsigned
    // subtraction from wrapping.
    std::size_t first = pieces.size() > count ? pieces.size() - count : 0;
    std::string out;
    for (std::size_t i = first; i < pieces.size(); ++i) {
        if (i > first) out += ' ';
        out += pieces[i];
    }
    return out;
}

}  // namespace vorn
