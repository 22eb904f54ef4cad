// The one shared object every protected handler and long-running task receives: a plain bag of
// each subsystem's state. Each subsystem keeps its own rules (and locks) behind its own header.
#pragma once

#include <chrono>
#include <memory>

#include "server/automations/automation_state.hpp"
#include "server/cameras/camera_store.hpp"
#include "server/comm/comm_state.hpp"
#include "server/live/live_hub.hpp"
#include "server/main/instances.hpp"
#include "server/util/async.hpp"

namespace vorn {

struct AppState {
    AsyncRuntime& runtime;
    std::chrono::steady_clock::time_point started_at;
    LiveHub live;
    std::shared_ptr<Instances> instances;
    std::shared_ptr<AutomationState> automations;
    std::shared_ptr<AutomationEventQueue> automation_events;
    std::shared_ptr<CameraStore> cameras;
    std::shared_ptr<CommState> comm;
};

}  // namespace vorn
