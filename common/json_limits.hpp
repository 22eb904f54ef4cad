// The two sets of limits for the guarded parse: what comes from outside, and the program's own stores.
// A store wraps what a route takes in a few levels of its own, so the store reader's depth stays well
// above the input's: a value a route accepted never makes its store unreadable at the next start.
#pragma once

#include <cstddef>

#include "common/json_parse.hpp"

namespace vorn {

// Request bodies and "/ws" texts. No real message comes near this depth (the deepest, a dashboard
// layout, is under ten levels).
inline constexpr JsonLimits INPUT_JSON_LIMITS{.members = 10'000, .elements = 1'000'000, .depth = 32};

// Stores read back whatever was saved: a list or a map that grows by many requests has no width
// limit here (each request's own text is held to the input limits).
inline constexpr JsonLimits STORE_JSON_LIMITS{.members = static_cast<std::size_t>(-1),
                                              .elements = static_cast<std::size_t>(-1), .depth = 64};

}  // namespace vorn
