// The one parse for JSON that comes from outside the program: request bodies, "/ws" texts, and the
// texts a driver or a peer hands to C++. Wide objects, deep nesting and invalid text are refused
// while reading, before anything over a limit is built.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"

namespace vorn {

struct JsonLimits {
    // The ordered object type finds its keys by a linear search; building one member by member
    // costs the square of its size, so objects stay small.
    std::size_t members = 10'000;
    // Arrays grow at a constant cost per element; this only bounds what one text can ask for.
    std::size_t elements = 1'000'000;
    // Copying, comparing and writing a value recurse once per level.
    std::size_t depth = 64;
};

// One JSON text of any kind (UTF-8; only white space may follow it), or why it was refused: the
// reader's own message for text that isn't JSON, "Invalid JSON: ..." for a text over a limit.
// The value is built in time linear in the text's length.
std::variant<Json, std::string> parse_json_guarded(std::string_view text, const JsonLimits& limits = {});

}  // namespace vorn
