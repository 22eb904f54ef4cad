// Macros, automations and location settings, and the two loops that run them.
#pragma once

#include <memory>
#include <string>

#include "server/util/async.hpp"

namespace vorn {

struct AppState;

// One driver event on its way to the automations: (instance id, event id).
struct AutomationEvent {
    std::string instance_id;
    std::string event_id;
};
using AutomationEventQueue = AsyncQueue<AutomationEvent>;

struct AutomationState {};

std::shared_ptr<AutomationState> load_automation_state();
void spawn_event_loop(std::shared_ptr<AppState> state, std::shared_ptr<AutomationEventQueue> events);
void spawn_schedule_loop(std::shared_ptr<AppState> state);

}  // namespace vorn
