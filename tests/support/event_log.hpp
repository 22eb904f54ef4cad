// What a driver reports (states, events, errors, log lines), recorded for a test: the recorder
// over DriverEvent, with the questions tests ask of it. The free functions answer the same
// questions over the events a wait's condition is given.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/lib/driver_runtime.hpp"
#include "tests/support/recorder.hpp"

namespace vorn::test {

bool has_log(const std::vector<DriverEvent>& events, const std::string& part);
std::size_t log_count(const std::vector<DriverEvent>& events);
// The latest value of a state; `key` names the instance of a per-instance state.
std::optional<Json> last_state(const std::vector<DriverEvent>& events, const std::string& id,
                               const std::optional<std::string>& key = std::nullopt);
std::vector<DriverEmitEvent> emitted(const std::vector<DriverEvent>& events, const std::string& id);

// Which report of a state a wait takes: only one newer than those earlier waits took, or any.
enum class StateReport { New, Any };

class EventLog : public Recorder<DriverEvent> {
public:
    // The sink a driver thread is started with; the log must outlive the driver.
    EventSink sink();

    std::vector<DriverErrorEvent> errors() const { return of<DriverErrorEvent>(); }
    std::vector<std::string> logs() const;
    bool has_log(const std::string& part) const { return test::has_log(events(), part); }
    std::optional<Json> last_state(const std::string& id, const std::optional<std::string>& key = std::nullopt) const {
        return test::last_state(events(), id, key);
    }
    std::vector<DriverEmitEvent> emitted(const std::string& id) const { return test::emitted(events(), id); }

    bool wait_log(const std::string& part, std::chrono::milliseconds timeout = kWaitLimit);
    bool wait_for_error(const std::string& where, std::chrono::milliseconds timeout = kWaitLimit);
    // Waits for a report of the state newer than the one an earlier wait on it took, and holding
    // `value`: a value left over from an earlier step does not count. With StateReport::Any the
    // value it holds now will do, however old: for a check that something left it unchanged.
    bool wait_state(const std::string& id, const std::optional<std::string>& key, const Json& value,
                    std::chrono::milliseconds timeout = kWaitLimit, StateReport which = StateReport::New);

private:
    using StateName = std::pair<std::string, std::optional<std::string>>;
    std::map<StateName, std::size_t> taken_;  // per state: how many reports the waits so far used (test thread only)
};

}  // namespace vorn::test
