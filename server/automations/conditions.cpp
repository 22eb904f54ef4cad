/*
 * Decides whether the conditions of a macro or automation hold right now. Each condition names an
 * instance and a state; its value is looked up, then compared with the expected value as numbers
 * if both sides allow it, else as texts. The first condition that fails ends the check. Values are
 * looked up anew for each condition, so a list isn't judged against one common snapshot.
 */
#include "server/automations/conditions.hpp"

#include <cmath>
#include <string>

#include "server/automations/value_rules.hpp"
#include "server/main/app_state.hpp"

namespace vorn {

namespace {

std::string text_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// "stateId", or "stateId#suffix" for a keyed state when the suffix is truthy and not empty.
std::string state_key_of(const Json& condition) {
    // With "stateId" "zone" and "stateSuffix" "a" the key is "zone#a".
    std::string key = text_member(condition, "stateId");
    const Json* suffix = member(condition, "stateSuffix");
    if (is_truthy(suffix)) {
        std::string text = coerce_to_text(suffix);
        // A truthy suffix can still turn into an empty text, which must not leave a bare "#" at
        // the end.
        if (!text.empty()) key += "#" + text;
    }
    return key;
}

// The running driver's current value, or the last known one of a stopped instance.
std::optional<Json> current_state_value(AppState& state, const std::string& instance_id, const std::string& key) {
    // Values are returned as copies, so nothing points into the record once find has returned.
    return state.instances->find(instance_id, [&](const InstanceRecord* record) -> std::optional<Json> {
        if (!record) return std::nullopt;
        if (record->handle) {
            for (auto& [k, v] : driver_state_snapshot(*record->handle))
                if (k == key) return v;
            // A running instance never falls back to last_states: a state its driver doesn't
            // report counts as missing.
            return std::nullopt;
        }
        if (const Json* value = member(record->last_states, key)) return *value;
        return std::nullopt;
    });
}

bool condition_holds(AppState& state, const Json& condition) {
    std::string instance_id = text_member(condition, "instanceId");
    std::optional<Json> current = current_state_value(state, instance_id, state_key_of(condition));
    // The pointer refers to the local optional, which lives until the comparison is done; a
    // missing state is passed as null.
    return compare_condition_values(current ? &*current : nullptr, member(condition, "value"), member(condition, "op"));
}

// Keeps "" out of number comparisons, whatever number it would convert to.
bool is_nonempty_text_or_other(const Json* value) {
    return value && !(value->is_string() && value->get_ref<const std::string&>().empty());
}

}  // namespace

bool compare_condition_values(const Json* current, const Json* expected, const Json* op) {
    double a = coerce_to_number(current), b = coerce_to_number(expected);
    // Both sides must qualify; if one is missing, "" or not a number, equality falls back to
    // comparing texts.
    bool numeric = is_nonempty_text_or_other(current) && is_nonempty_text_or_other(expected) && !std::isnan(a) &&
                   !std::isnan(b);
    if (!op || !op->is_string()) return false;
    const std::string& o = op->get_ref<const std::string&>();
    if (o == "==") return numeric ? a == b : coerce_to_text(current) == coerce_to_text(expected);
    if (o == "!=") return numeric ? a != b : coerce_to_text(current) != coerce_to_text(expected);
    // Order has no meaning for texts here, so the four operators below fail unless both sides are
    // numbers.
    if (!numeric) return false;
    if (o == "<") return a < b;
    if (o == ">") return a > b;
    if (o == "<=") return a <= b;
    if (o == ">=") return a >= b;
    return false;
}

bool check_conditions(AppState& state, const Json& conditions) {
    if (!conditions.is_array()) return true;
    for (auto& condition : conditions)
        if (!condition_holds(state, condition)) return false;
    return true;
}

}  // namespace vorn
