// The body of every instance's event sink: what a driver reports fans out to the "/ws" pages,
// the instance's recent events and last error, the automations and the console.
#pragma once

#include <memory>
#include <string>

#include "runtime/lib/driver_runtime.hpp"
#include "server/automations/automation_state.hpp"
#include "server/live/live_hub.hpp"
#include "server/main/instance_record.hpp"

namespace vorn {

struct EventSinkState {
    std::string instance_id;
    LiveHub live;
    std::shared_ptr<RecentEvents> recent_events;
    std::shared_ptr<AutomationEventQueue> automation_events;
    std::shared_ptr<LastError> last_error;
};

// Runs on the driver's own thread; never fails towards the driver.
void fan_out_driver_event(const EventSinkState& sink, DriverEvent event);

// A new sink for one start of an instance; it shares the two holders with the instance's record.
EventSink make_event_sink(std::string instance_id, const LiveHub& live, std::shared_ptr<RecentEvents> recent_events,
                          std::shared_ptr<AutomationEventQueue> automation_events, std::shared_ptr<LastError> last_error);

}  // namespace vorn
