// The last part of what ffmpeg writes to standard error, kept for the message that reports its exit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

class ErrorTail {
public:
    // ffmpeg may write without end; only this much of its end is kept.
    static constexpr std::size_t MAX_BYTES = 4000;

    // Appends one read as text: invalid UTF-8 (a character split between reads too) becomes U+FFFD.
    // Then drops whole characters from the front until at most MAX_BYTES remain.
    void append(std::string_view bytes);

    const std::string& text() const { return text_; }

    // The last `count` pieces between line feeds, joined by spaces; a tail that ends with a line
    // feed has an empty last piece.
    std::string last_lines(std::size_t count) const;

private:
    std::string text_;
};

}  // namespace vorn
