// Loose value rules in the manner of JavaScript, so that a condition on a setpoint works whether a
// device reports 19.5, "19.5" or true. A null pointer stands for a missing value (JavaScript's
// undefined), which differs from null in the number rule (NaN against 0) and the text rule.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vorn {

bool is_truthy(const Json* value);
double coerce_to_number(const Json* value);
std::string coerce_to_text(const Json* value);

inline bool is_truthy(const Json& value) { return is_truthy(&value); }
inline double coerce_to_number(const Json& value) { return coerce_to_number(&value); }
inline std::string coerce_to_text(const Json& value) { return coerce_to_text(&value); }

// The number a text reads as: trimmed, "" is 0, 0x hex, decimals, "Infinity"; NaN otherwise.
double text_to_number(std::string_view text);

// A double as JavaScript writes it, but never with an exponent: 3, -0 -> "0", 0.5, 0.0000001.
std::string number_to_text(double value);

}  // namespace vorn
