// Running automations and macros: device actions handed to running instances, delays and
// branches on conditions. Nothing here waits for a device: each action's reply is reported by a
// completion handler when it comes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "runtime/lib/driver_runtime.hpp"
#include "server/util/async.hpp"

namespace vorn {

struct AppState;

// Deepest nesting of condition steps whose branch still runs.
constexpr int MAX_STEP_DEPTH = 20;
// The longest single delay step.
constexpr double MAX_DELAY_MS = 3'600'000;

// Runs one automation (a copy of its record); returns once its action was handed on or refused.
void run_automation(const std::shared_ptr<AppState>& state, const Json& automation);

// Checks a macro's conditions and starts its steps on a task of their own; returns at once.
void run_macro(const std::shared_ptr<AppState>& state, const Json& macro);

// Runs a list of steps in order; ends after the last one (branches included).
asio::awaitable<void> run_steps(std::shared_ptr<AppState> state, std::string kind, std::string name, Json steps,
                                int depth);

// Queues the action on the instance's driver thread at once (so a macro's steps reach a driver in
// order) and reports the reply when it comes. Gives nullopt when handed on, else
// "instance \"<id>\" not running".
std::optional<std::string> call_instance_action(AppState& state, const std::string& instance_id,
                                                const std::string& action_id, const Json& params,
                                                const std::string& label);

// Prints the driver's error, if any; a driver that stopped before answering has nothing to report.
void report_action_reply(const std::string& label, const ActionReply& reply);

// A record's name as the log lines show it ("undefined" when it has none).
std::string record_name(const Json& record);

}  // namespace vorn
