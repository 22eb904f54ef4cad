/*
 * Helpers that turn untrusted or mixed text and JSON into a known form. Text that must be read by
 * character goes through for_each_char, which hands a callback each code point with its source
 * bytes; the callback then either copies those bytes or writes a code point anew with utf8_append.
 * Percent and hex coding work on single bytes and don't look at UTF-8 at all. The JSON helpers
 * check the kind of a value before they touch it, so a wrong kind gives an empty or unchanged
 * result instead of an exception.
 */
#include "server/util/text.hpp"

#include "common/ascii_text.hpp"
#include "common/json_limits.hpp"
#include "common/json_parse.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <cwctype>
#include <locale.h>
#include <wctype.h>
#include <system_error>

namespace vorn {

namespace {

// Writes one code point as one to four bytes, with no check of its own: callers pass what the
// reader or the locale gave them. For U+00E9 the lead byte is 0xC0 | 3 = 0xC3 and the next 0x80 |
// 0x29 = 0xA9.
void utf8_append(std::string& out, char32_t cp) {
    if (cp < 0x80) out += char(cp);
    else if (cp < 0x800) { out += char(0xC0 | (cp >> 6)); out += char(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) { out += char(0xE0 | (cp >> 12)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F)); }
    else { out += char(0xF0 | (cp >> 18)); out += char(0x80 | ((cp >> 12) & 0x3F)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F)); }
}

// Splits valid UTF-8 into characters; an invalid byte counts as one character on its own.
template <class F>
void for_each_char(std::string_view text, F&& f) {
    // The callback returns false to stop early. An invalid step still moves on by one byte, so the
    // loop ends on any input.
    for (std::size_t i = 0; i < text.size();) {
        Utf8Step step = read_utf8_char(text, i);
        std::size_t len = step.valid ? step.length : 1;
        if (!f(step.code_point, text.substr(i, len))) return;
        i += len;
    }
}

std::string percent_encode(std::string_view text, std::string_view extra_kept) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up give a digit index from 0 to 15; as a signed char the
    // shift could go negative. A two-byte character becomes two escapes: C3 A9 is written %C3%A9.
    for (unsigned char c : text) {
        if (is_ascii_alnum(char(c))) out += char(c);
        else if (extra_kept.find(char(c)) != std::string_view::npos) out += char(c);
        else { out += '%'; out += digits[c >> 4]; out += digits[c & 15]; }
    }
    return out;
}

}  // namespace

std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    for_each_char(text, [&](char32_t cp, std::string_view bytes) {
        // A genuine U+FFFD in the text is three bytes long, so a length of one marks an invalid
        // byte. The same test serves strip_control_chars.
        if (cp == 0xFFFD && bytes.size() == 1) utf8_append(out, cp);
        else out.append(bytes);
        return true;
    });
    return out;
}

std::variant<Json, std::string> parse_json_body(std::string_view body, BlankBody blank) {
    // Must come before the parse, which has no value to give for blank text. Form feed is in the
    // list although JSON itself doesn't count it as white space.
    if (blank == BlankBody::empty_object && body.find_first_not_of(" \t\n\f\r") == std::string_view::npos) return Json::object();
    return parse_json_guarded(body, INPUT_JSON_LIMITS);
}

void merge_json_object(Json& target, const Json& source) {
    // Tested first, so a source that is no object leaves even a non-object target as it was.
    // Nested objects are replaced whole: {"a":{"x":1}} merged with {"a":{"y":2}} gives
    // {"a":{"y":2}}. A null is stored like any other value and removes nothing.
    if (!source.is_object()) return;
    if (!target.is_object()) target = Json::object();
    for (auto& [key, value] : source.items()) target[key] = value;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t kept = 0;
    // Counts code points, so a combining mark uses up one of the n. Invalid bytes are copied as
    // they stand and count as one each.
    for_each_char(text, [&](char32_t, std::string_view bytes) {
        if (kept == n) return false;
        out.append(bytes);
        ++kept;
        return true;
    });
    return out;
}

std::string strip_control_chars(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t kept = 0;
    for_each_char(text, [&](char32_t cp, std::string_view bytes) {
        if (kept == n) return false;
        // Dropped characters don't count towards n: "a/b" with n = 2 gives "ab".
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == '/' || cp == '\\') return true;
        if (cp == 0xFFFD && bytes.size() == 1) utf8_append(out, cp);
        else out.append(bytes);
        ++kept;
        return true;
    });
    return out;
}

std::string hex_lower(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) { out += digits[b >> 4]; out += digits[b & 15]; }
    return out;
}

std::string percent_encode_unreserved(std::string_view text) { return percent_encode(text, "-._~"); }
// Keeps the same characters as JavaScript's encodeURIComponent; a space becomes %20, never a plus
// sign.
std::string percent_encode_component(std::string_view text) { return percent_encode(text, "!'()*-._~"); }

bool percent_decode(std::string_view text, std::string& out) {
    // Cleared before text is read, so text must not be a view into out. After a false return out
    // holds what was decoded before the bad escape.
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') { out += text[i]; continue; }
        // Both digits must lie inside the text: "%41" has size 3 and passes with i = 0, "%4" has
        // size 2 and is refused. A plus sign is not an escape and stays a plus.
        if (i + 2 >= text.size() || hex_digit_value(text[i + 1]) < 0 || hex_digit_value(text[i + 2]) < 0) return false;
        out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
        i += 2;
    }
    return true;
}

std::optional<std::filesystem::path> existing_path_in(const std::filesystem::path& folder, std::string_view name) {
    auto joined = folder / std::filesystem::path(std::string(name));
    std::error_code ec;
    // The error_code overload makes a failed lookup count as not found instead of throwing.
    if (std::filesystem::is_regular_file(joined, ec)) return joined;
    return std::nullopt;
}

Json serialize_item_ids(const Json& value) {
    Json out = Json::array();
    if (!value.is_array()) return out;
    for (auto& item : value) {
        // One entry per item, so positions match the input: [{"id":7},5] gives [7,null]. The
        // contains test is needed because operator[] on a const object requires the key to exist.
        if (item.is_object() && item.contains("id")) out.push_back(item["id"]);
        else out.push_back(nullptr);
    }
    return out;
}

namespace {
// Matches string ids only: the number 7 is not the id "7". The is_string test must precede
// get_ref, which throws on another type.
bool has_string_id(const Json& item, std::string_view id) {
    if (!item.is_object()) return false;
    auto it = item.find("id");
    return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}
}  // namespace

void remove_records_with_id(std::vector<Json>& list, std::string_view id) {
    std::erase_if(list, [&](const Json& item) { return has_string_id(item, id); });
}

void remove_records_with_id(Json& array, std::string_view id) {
    if (!array.is_array()) return;
    // Kept items are moved into a new array, in their old order, which then replaces the old one.
    Json kept = Json::array();
    for (auto& item : array)
        if (!has_string_id(item, id)) kept.push_back(std::move(item));
    array = std::move(kept);
}

namespace {
// The C locale lower-cases ASCII only; C.UTF-8 knows every script.
locale_t unicode_locale() {
    // Built once, on first use, and kept for the life of the process. If C.UTF-8 can't be loaded,
    // letters outside ASCII keep their case.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
        return l ? l : newlocale(LC_CTYPE_MASK, "C", locale_t(0));
    }();
    return loc;
}
}  // namespace

std::string lower_case_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_char(text, [&](char32_t cp, std::string_view) {
        // The one full mapping that differs from the simple one: capital I with dot above.
        if (cp == 0x130) {
            out += "i\xCC\x87";
            return true;
        }
        utf8_append(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), unicode_locale())));
        return true;
    });
    return out;
}

// Texts that differ only in case compare as equal, which is why their order is left to the sort.
bool compare_case_insensitive(std::string_view a, std::string_view b) { return lower_case_unicode(a) < lower_case_unicode(b); }

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_unicode_white_space(std::string_view text) {
    // Works on code points because white space such as U+3000 takes several bytes. Invalid bytes
    // inside the text therefore come back as U+FFFD too.
    std::u32string chars = utf8_to_chars(text);
    std::size_t begin = 0, end = chars.size();
    while (begin < end && is_unicode_white_space(chars[begin])) ++begin;
    while (end > begin && is_unicode_white_space(chars[end - 1])) --end;
    return chars_to_utf8(std::u32string_view(chars).substr(begin, end - begin));
}

std::u32string utf8_to_chars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for_each_char(text, [&](char32_t cp, std::string_view) {
        out += cp;
        return true;
    });
    return out;
}

std::string chars_to_utf8(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t cp : chars) utf8_append(out, cp);
    return out;
}

}  // namespace vorn
