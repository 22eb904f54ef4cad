/*
 * Carries driver events from a queue to the automations and macros they trigger. A single
 * coroutine pops one event at a time, picks the matching records from each list and hands them to
 * the runners. The records are copied out under the list's lock and run after its release, so a
 * run never holds up the routes that edit the lists. The loop ends when the queue yields no event.
 */
#include "server/automations/event_loop.hpp"

#include "server/automations/console_lines.hpp"
#include "server/automations/runners.hpp"
#include "server/automations/value_rules.hpp"
#include "server/main/app_state.hpp"

namespace vorn {

namespace {

// A missing value or one of another type is simply unequal, so a malformed trigger never matches
// and raises no error.
bool text_equals(const Json* value, const std::string& expected) {
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

std::vector<Json> filter_matching_event_triggers(Guarded<std::vector<Json>>& list, const std::string& instance_id,
                                                 const std::string& event_id) {
    std::vector<Json> matching;
    std::lock_guard lock(list.mutex);
    for (auto& record : list.value)
        if (match_event_trigger(member(record, "trigger"), instance_id, event_id)) matching.push_back(record);
    return matching;
}

}  // namespace

bool match_event_trigger(const Json* trigger, const std::string& instance_id, const std::string& event_id) {
    // A macro may be stored without a trigger, so null is an ordinary case here.
    if (!trigger) return false;
    return text_equals(member(*trigger, "type"), "event") && text_equals(member(*trigger, "instanceId"), instance_id) &&
           text_equals(member(*trigger, "eventId"), event_id);
}

void handle_automation_event(const std::shared_ptr<AppState>& state, const std::string& instance_id,
                             const std::string& event_id) {
    AutomationState& automations = *state->automations;
    for (auto& automation : filter_matching_event_triggers(automations.automations, instance_id, event_id))
        run_automation(state, automation);
    // The macros are picked only after the automations have been run, so an edit made in between
    // is seen.
    for (auto& macro : filter_matching_event_triggers(automations.macros, instance_id, event_id))
        run_macro(state, macro);
}

asio::awaitable<void> event_loop_task(std::shared_ptr<AppState> state, std::shared_ptr<AutomationEventQueue> events) {
    for (;;) {
        std::optional<AutomationEvent> event = co_await events->pop();
        if (!event) break;
        // The try is inside the loop so that a failing event doesn't stop later ones. What was
        // still to run for that same event is skipped.
        try {
            handle_automation_event(state, event->instance_id, event->event_id);
        } catch (const std::exception& e) {
            print_err_line(std::string("[automation error] event ") + in_quotes(event->event_id) + " failed: " + e.what());
        }
    }
}

void spawn_event_loop(std::shared_ptr<AppState> state, std::shared_ptr<AutomationEventQueue> events) {
    // Nobody awaits the detached loop. It holds its own pointer to the state, which therefore
    // stays alive until the queue is closed and the loop ends.
    asio::co_spawn(state->runtime.io(), event_loop_task(state, std::move(events)), asio::detached);
}

}  // namespace vorn
