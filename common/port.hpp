// The one reading of a port number, from a script's number, a setting's JSON value or a text
// (command line, environment, URL): a whole number from 0 to 65535. 1.5 is refused, never cut to 1.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace vorn {

// NaN, fractions, infinities and numbers outside 0..65535 are refused.
std::optional<std::uint16_t> parse_port(double number);

// Decimal digits with an optional leading "+"; nothing else, not even blanks.
std::optional<std::uint16_t> parse_port(std::string_view text);

// A JSON number as a number, a JSON string as a text; nothing else. A template so that a plain
// text or number never converts to Json on its way here.
template <std::same_as<Json> J>
std::optional<std::uint16_t> parse_port(const J& value) {
    if (value.is_number_unsigned()) {
        auto n = value.template get<std::uint64_t>();
        if (n > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(n);
    }
    if (value.is_number()) return parse_port(value.template get<double>());
    if (value.is_string()) return parse_port(std::string_view(value.template get_ref<const std::string&>()));
    return std::nullopt;
}

}  // namespace vorn
