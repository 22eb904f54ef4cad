#include "server/util/text.hpp"

#include "common/json_parse.hpp"

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <locale.h>
#include <wctype.h>
#include <system_error>

namespace vorn {

namespace {

// Decodes one UTF-8 character at text[i]; returns its length (0 when invalid).
std::size_t utf8_decode(std::string_view text, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t len;
    if (b < 0x80) { cp = b; return 1; }
    if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; }
    else return 0;
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void utf8_append(std::string& out, char32_t cp) {
    if (cp < 0x80) out += char(cp);
    else if (cp < 0x800) { out += char(0xC0 | (cp >> 6)); out += char(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) { out += char(0xE0 | (cp >> 12)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F)); }
    else { out += char(0xF0 | (cp >> 18)); out += char(0x80 | ((cp >> 12) & 0x3F)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F)); }
}

// Splits valid UTF-8 into characters; an invalid byte counts as one character on its own.
template <class F>
void for_each_char(std::string_view text, F&& f) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t len = utf8_decode(text, i, cp);
        if (len == 0) { cp = 0xFFFD; len = 1; }
        if (!f(cp, text.substr(i, len))) return;
        i += len;
    }
}

std::string percent_encode(std::string_view text, std::string_view extra_kept) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) && c < 0x80) out += char(c);
        else if (extra_kept.find(char(c)) != std::string_view::npos) out += char(c);
        else { out += '%'; out += digits[c >> 4]; out += digits[c & 15]; }
    }
    return out;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t len = utf8_decode(text, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    for_each_char(text, [&](char32_t cp, std::string_view bytes) {
        if (cp == 0xFFFD && bytes.size() == 1) utf8_append(out, cp);
        else out.append(bytes);
        return true;
    });
    return out;
}

std::variant<Json, std::string> parse_json_body(std::string_view body) {
    if (body.find_first_not_of(" \t\n\r") == std::string_view::npos) return Json::object();
    return parse_json_guarded(body);
}

void merge_json_object(Json& target, const Json& source) {
    if (!source.is_object()) return;
    if (!target.is_object()) target = Json::object();
    for (auto& [key, value] : source.items()) target[key] = value;
}

std::uint64_t unix_millis_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string os_error_text(int error_number) {
    return std::error_code(error_number, std::generic_category()).message() + " (os error " +
           std::to_string(error_number) + ")";
}

std::string truncate_chars(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t kept = 0;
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
std::string percent_encode_component(std::string_view text) { return percent_encode(text, "!'()*-._~"); }

bool percent_decode(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') { out += text[i]; continue; }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
        out += char(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return true;
}

std::optional<std::filesystem::path> existing_path_in(const std::filesystem::path& folder, std::string_view name) {
    auto joined = folder / std::filesystem::path(std::string(name));
    std::error_code ec;
    if (std::filesystem::is_regular_file(joined, ec)) return joined;
    return std::nullopt;
}

Json serialize_item_ids(const Json& value) {
    Json out = Json::array();
    if (!value.is_array()) return out;
    for (auto& item : value) {
        if (item.is_object() && item.contains("id")) out.push_back(item["id"]);
        else out.push_back(nullptr);
    }
    return out;
}

namespace {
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
    Json kept = Json::array();
    for (auto& item : array)
        if (!has_string_id(item, id)) kept.push_back(std::move(item));
    array = std::move(kept);
}

namespace {
// The C locale lower-cases ASCII only; C.UTF-8 knows every script.
locale_t unicode_locale() {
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

bool compare_case_insensitive(std::string_view a, std::string_view b) { return lower_case_unicode(a) < lower_case_unicode(b); }

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_unicode_white_space(std::string_view text) {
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
