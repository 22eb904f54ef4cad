// Reading the fields of a submitted record: which values count as present. Shared by the
// normalisers of the bindings document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "server/util/text.hpp"

namespace vorn::content_fields {

// Names of bindings, pages and widgets are cut to this many characters.
constexpr std::size_t NAME_CHARS = 60;

// A name or label cut to n characters, without the blank the cut leaves at its end ("the lighting
// around " of a longer label); empty when nothing else is left. A text that needs no cut stays as typed.
inline std::string cut_shown_text(std::string_view text, std::size_t n) {
    std::string cut = truncate_chars(text, n);
    if (cut.size() == text.size()) return cut;
    std::u32string chars = utf8_to_chars(cut);
    while (!chars.empty() && is_unicode_white_space(chars.back())) chars.pop_back();
    return chars_to_utf8(chars);
}

// The text under `key`, or nullptr when the value is missing or no text.
inline const std::string* text(const Json& record, std::string_view key) {
    const Json* value = member(record, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The text under `key` when it is a non-empty text, else nullptr.
inline const std::string* non_empty_text(const Json& record, std::string_view key) {
    const std::string* value = text(record, key);
    return value && !value->empty() ? value : nullptr;
}

// Appends a member the object can't hold yet, without the ordered object's search for it.
inline void append_new_member(Json& object, std::string key, Json value) {
    object.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

}  // namespace vorn::content_fields
