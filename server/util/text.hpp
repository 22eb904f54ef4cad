// Small text and JSON helpers shared by every subsystem. Stateless, safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace vorn {

// What a blank request body (empty, or only spaces, tabs, line feeds, form feeds and carriage returns)
// means to a route: an empty object for the routes that read their body themselves; nothing, and so
// a JSON error, for the routes that take their body as typed JSON (server/http/json_body.hpp).
enum class BlankBody { empty_object, invalid };

// The one parse of a JSON request body: one JSON text of any kind, or the reader's error (the
// guarded parse of common/json_parse.hpp: wide objects and deep nesting are refused too).
std::variant<Json, std::string> parse_json_body(std::string_view body, BlankBody blank = BlankBody::empty_object);

// Shallow merge: every key of an object `source` is set in `target` (made an object first).
void merge_json_object(Json& target, const Json& source);

// First n Unicode characters of a UTF-8 text; never splits a character.
std::string truncate_chars(std::string_view text, std::size_t n);

// Drops control characters and path separators, keeps at most n characters.
std::string strip_control_chars(std::string_view text, std::size_t n);

std::string hex_lower(std::span<const unsigned char> bytes);
inline std::string hex_lower(std::string_view bytes) {
    return hex_lower(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string percent_encode_unreserved(std::string_view text);
std::string percent_encode_component(std::string_view text);

// Decodes %XX escapes; false when an escape is malformed.
bool percent_decode(std::string_view text, std::string& out);

// Invalid UTF-8 sequences become U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

std::optional<std::filesystem::path> existing_path_in(const std::filesystem::path& folder, std::string_view name);

// The "id" of each object item of an array (null for items without one).
Json serialize_item_ids(const Json& value);

void remove_records_with_id(std::vector<Json>& list, std::string_view id);
void remove_records_with_id(Json& array, std::string_view id);

// Unicode lower-cased byte order; use with a stable sort.
bool compare_case_insensitive(std::string_view a, std::string_view b);

// Each character replaced by its Unicode lower-case form.
std::string lower_case_unicode(std::string_view text);

// Unicode White_Space (tabs, line breaks, spaces of every width...).
bool is_unicode_white_space(char32_t c);
// The text without the white space at both ends.
std::string trim_unicode_white_space(std::string_view text);

// UTF-8 text as characters and back; an invalid byte becomes U+FFFD.
std::u32string utf8_to_chars(std::string_view text);
std::string chars_to_utf8(std::u32string_view chars);

}  // namespace vorn
