// A real application state for the automation tests: stores in a fresh temporary folder, a running
// asynchronous runtime, and a recorder in place of the driver-action call where no driver runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/automations/automation_state.hpp"
#include "server/main/app_state.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::test {

// One action handed to an instance, as the recorder saw it.
struct RecordedAction {
    std::string instance_id;
    std::string action_id;
    Json params;
    std::string label;
};

class ActionRecorder {
public:
    // Instances named here refuse as a stopped instance would.
    std::vector<std::string> stopped;

    ActionDispatch dispatch() {
        return [this](AppState&, const std::string& instance_id, const std::string& action_id, const Json& params,
                      const std::string& label) -> std::optional<std::string> {
            for (auto& id : stopped)
                if (id == instance_id) return "instance \"" + instance_id + "\" not running";
            std::lock_guard lock(mutex_);
            actions_.push_back({instance_id, action_id, params, label});
            changed_.notify_all();
            return std::nullopt;
        };
    }
    std::vector<RecordedAction> actions() {
        std::lock_guard lock(mutex_);
        return actions_;
    }
    std::vector<std::string> action_ids() {
        std::vector<std::string> ids;
        for (auto& a : actions()) ids.push_back(a.action_id);
        return ids;
    }
    // Waits (a few seconds at most) until `count` actions were recorded.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return actions_.size() >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedAction> actions_;
};

class AutomationFixture : public ::testing::Test {
protected:
    AutomationFixture() : runtime(2, 4) {
        auto automations = load_automation_state_from(folder.path() / "macros.json", folder.path() / "automations.json",
                                                      folder.path() / "settings.json");
        automations->dispatch_action = recorder.dispatch();
        events = std::make_shared<AutomationEventQueue>();
        state = std::shared_ptr<AppState>(new AppState{runtime, std::chrono::steady_clock::now(), live_hub_new(), nullptr,
                                                       automations, events, nullptr, nullptr});
        state->instances = instances_over(folder.path() / "drivers");
        runtime.start();
    }
    ~AutomationFixture() override {
        events->close();
        runtime.stop();
    }

    AutomationState& automations() { return *state->automations; }

    // The instances of this state, their drivers taken from `drivers`.
    std::shared_ptr<Instances> instances_over(const std::filesystem::path& drivers) {
        return std::make_shared<Instances>(
            Instances::Setup{folder.path() / "config.json", DiskFolder{drivers}, state->live, events},
            runtime.blocking_pool());
    }

    // A stopped instance whose last known states the conditions read.
    void add_stopped_instance(const std::string& id, Json last_states) {
        InstanceRecord record;
        record.saved.id = id;
        record.saved.driver = "test";
        record.last_states = std::move(last_states);
        state->instances->adopt(std::move(record));
    }

    TempDir folder{"vorn-automations-"};
    ActionRecorder recorder;
    AsyncRuntime runtime;
    std::shared_ptr<AutomationEventQueue> events;
    std::shared_ptr<AppState> state;
};

}  // namespace vorn::test
