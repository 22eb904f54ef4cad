/*
 * Converts JSON values to truth values, numbers and text by loose rules. Number and text
 * conversion lean on each other: a one-element array becomes a number by way of its text, and a
 * number inside an array becomes text through number_to_text. Text is trimmed and checked against
 * a strict grammar before the C library parses it, so forms that only strtod would accept don't
 * slip through.
 */
#include "server/automations/value_rules.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace vorn {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The width of a Unicode white-space character at `pos` of UTF-8 text, or 0.
std::size_t white_space_width(std::string_view text, std::size_t pos) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // Reads past the end give 0, so a sequence cut off at the end of the text matches nothing.
    auto at = [&](std::size_t i) { return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0u; };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;                  // U+0085, U+00A0
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;                     // U+1680
    if (c == 0xE2 && at(1) == 0x80) {                                              // U+2000-200A, 2028, 2029, 202F
        auto d = at(2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;                     // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;                     // U+3000
    return 0;
}

// The width of a Unicode white-space character that ends at `end` (exclusive), or 0.
std::size_t white_space_width_before(std::string_view text, std::size_t end) {
    // Tries each possible width backwards from the end and accepts only a character that fills it
    // exactly. For a trailing U+00A0 the single byte A0 fails, then C2 A0 matches with width 2.
    for (std::size_t width = 1; width <= 3 && width <= end; ++width)
        if (white_space_width(text, end - width) == width) return width;
    return 0;
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        std::size_t w = white_space_width(text, begin);
        if (w == 0) break;
        begin += w;
    }
    while (end > begin) {
        std::size_t w = white_space_width_before(text, end);
        if (w == 0) break;
        end -= w;
    }
    // The result is a view into the caller's text and is valid only as long as that text is.
    return text.substr(begin, end - begin);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// sign? (digits ("." digits*)? | "." digits) ([eE] sign? digits)?  or  sign? "Infinity"
bool is_decimal_literal(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (s.substr(i) == "Infinity") return true;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    // At least one digit is needed on either side of the point, so "5." and ".5" pass while "."
    // and an empty text fail.
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

double hex_to_number(std::string_view digits) {
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return NaN;
    // Read the magnitude unsigned so that -0x8000000000000000 still fits a signed 64-bit integer.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, 16);
    // from_chars reports success even when it stops early, so the end pointer must be checked as
    // well: "1G" reads as 1 but leaves the G and gives NaN.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return NaN;
    constexpr std::uint64_t max_positive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The limit is 2^63 - 1, or 2^63 with a minus sign; larger magnitudes give NaN.
    if (magnitude > max_positive + (negative ? 1 : 0)) return NaN;
    return negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
}

}  // namespace

bool is_truthy(const Json* value) {
    if (!value) return false;
    switch (value->type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value->get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: {
            double d = value->get<double>();
            return d != 0 && !std::isnan(d);
        }
        // Only the empty text is false, so "0" and "false" both count as true.
        case Json::value_t::string: return !value->get_ref<const std::string&>().empty();
        default: return true;  // arrays and objects, even empty ones
    }
}

double text_to_number(std::string_view text) {
    std::string_view s = trim_unicode(text);
    if (s.empty()) return 0;
    // Handled ahead of the decimal path, whose character check would reject the x.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return hex_to_number(s.substr(2));
    for (char c : s) {
        bool plain = is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
        if (!plain) {
            // A character outside the decimal set is tolerated only if the text ends in
            // "Infinity"; the grammar check below still decides, so "xInfinity" gives NaN.
            if (s.size() < 8 || s.substr(s.size() - 8) != "Infinity") return NaN;
            break;
        }
    }
    if (!is_decimal_literal(s)) return NaN;
    // After the grammar check only the word Infinity can end in y, so the last character is enough
    // to tell it apart.
    if (s.back() == 'y') return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // strtod needs a terminating zero, which a view into a longer text doesn't provide.
    std::string literal(s);
    return std::strtod(literal.c_str(), nullptr);  // gives an infinity when too large
}

double coerce_to_number(const Json* value) {
    if (!value) return NaN;
    switch (value->type()) {
        case Json::value_t::null: return 0;
        case Json::value_t::boolean: return value->get<bool>() ? 1 : 0;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return value->get<double>();
        case Json::value_t::string: return text_to_number(value->get_ref<const std::string&>());
        case Json::value_t::array:
            if (value->empty()) return 0;
            // Going through text makes [null] give 0, because its element's "null" text is not
            // what is used for arrays of arrays: [["5"]] becomes "5" and then 5, while [true]
            // becomes "true" and then NaN.
            if (value->size() == 1) return text_to_number(coerce_to_text(&(*value)[0]));
            return NaN;
        default: return NaN;
    }
}

std::string number_to_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
    // Also catches -0, which therefore loses its sign.
    if (value == 0) return "0";
    // Shortest digits that read back to the same double, then laid out without an exponent.
    char buf[64];
    // The sign is left out here and put back when the output is built. 19.5 gives "1.95e+01", so
    // the digits are "195" and the exponent is 1.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    int point = exponent + 1;  // digits before the decimal point
    std::string out = value < 0 ? "-" : "";
    // The point falls before all digits: 0.05 has digits "5" and point -1, giving "0." + "0" +
    // "5". Where the point lies at or past the last digit, zeros are appended, so 1200 with digits
    // "12" and point 4 gets two. Otherwise the digits are split, and 19.5 with point 2 becomes
    // "19" and "5".
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string coerce_to_text(const Json* value) {
    if (!value) return "undefined";
    switch (value->type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return value->get<bool>() ? "true" : "false";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        // Integers pass through a double as well, so those beyond 2^53 may be rounded:
        // 9007199254740993 reads "9007199254740992".
        case Json::value_t::number_float: return number_to_text(value->get<double>());
        case Json::value_t::string: return value->get<std::string>();
        case Json::value_t::array: {
            std::string out;
            bool first = true;
            for (auto& element : *value) {
                if (!first) out += ',';
                first = false;
                // A null element leaves its place empty but keeps its comma, and nested arrays are
                // flattened by the recursion: [1, null, [2, 3]] gives "1,,2,3".
                if (!element.is_null()) out += coerce_to_text(&element);
            }
            return out;
        }
        default: return "[object Object]";
    }
}

}  // namespace vorn
