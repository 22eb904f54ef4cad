// Placeholder until macros and automations land: events are taken and dropped.
#include "server/automations/automation_state.hpp"

#include "server/main/app_state.hpp"

namespace vorn {

std::shared_ptr<AutomationState> load_automation_state() { return std::make_shared<AutomationState>(); }

void spawn_event_loop(std::shared_ptr<AppState> state, std::shared_ptr<AutomationEventQueue> events) {
    asio::co_spawn(
        state->runtime.io(),
        [events]() -> asio::awaitable<void> {
            while (co_await events->pop()) {
            }
        },
        asio::detached);
}

void spawn_schedule_loop(std::shared_ptr<AppState>) {}

}  // namespace vorn

#include "server/main/build_router.hpp"

namespace vorn {
std::vector<http::Route> automation_routes(std::shared_ptr<AppState>) { return {}; }
}  // namespace vorn
