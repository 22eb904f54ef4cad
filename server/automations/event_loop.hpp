// The automations event loop: every event a driver emits runs the automations and macros whose
// event trigger names that instance and event.
#pragma once

#include <memory>
#include <string>

#include "common/json.hpp"
#include "server/automations/automation_state.hpp"
#include "server/util/async.hpp"

namespace vorn {

struct AppState;

// True for {"type": "event", "instanceId": <instance_id>, "eventId": <event_id>} (exact texts).
bool match_event_trigger(const Json* trigger, const std::string& instance_id, const std::string& event_id);

// Runs every matching automation, in list order, then starts every matching macro.
void handle_automation_event(const std::shared_ptr<AppState>& state, const std::string& instance_id,
                             const std::string& event_id);

// Takes the events one at a time until the queue is closed.
asio::awaitable<void> event_loop_task(std::shared_ptr<AppState> state, std::shared_ptr<AutomationEventQueue> events);

}  // namespace vorn
