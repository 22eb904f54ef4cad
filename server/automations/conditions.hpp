// Conditions on the current states of device instances, as macros and automations carry them.
#pragma once

#include <optional>

#include "common/json.hpp"

namespace vorn {

struct AppState;

// True when every condition of the array holds; anything but a non-empty array holds.
bool check_conditions(AppState& state, const Json& conditions);

// One comparison of a state's current value (nullopt: missing) with a condition's expected value.
bool compare_condition_values(const Json* current, const Json* expected, const Json* op);

}  // namespace vorn
