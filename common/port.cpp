#include "common/port.hpp"

#include <charconv>
#include <cmath>

namespace vorn {

std::optional<std::uint16_t> parse_port(double number) {
    // Checked as a double: casting NaN or a huge value would be undefined.
    if (!(number >= 0 && number <= 65535) || std::floor(number) != number) return std::nullopt;
    return static_cast<std::uint16_t>(number);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace vorn
