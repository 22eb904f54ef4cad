/*
 * Answers questions about recorded driver events, either over a given event list or over a live
 * log. The free functions scan a list in recording order. The log's waits hand the recorder a
 * condition that runs such a scan on the events so far, and the state wait also remembers how many
 * reports earlier waits used up.
 */
#include "tests/support/event_log.hpp"

#include <functional>
#include <memory>

namespace vorn::test {

bool has_log(const std::vector<DriverEvent>& events, const std::string& part) {
    for (const auto& l : of_kind<DriverLogEvent>(events))
        if (l.text.find(part) != std::string::npos) return true;
    return false;
}

std::size_t log_count(const std::vector<DriverEvent>& events) {
    std::size_t n = 0;
    // The test for the event's type adds 1 for a log line and 0 for anything else.
    for (const auto& e : events) n += std::holds_alternative<DriverLogEvent>(e);
    return n;
}

std::optional<Json> last_state(const std::vector<DriverEvent>& events, const std::string& id,
                               const std::optional<std::string>& key) {
    std::optional<Json> out;
    // Later matches overwrite earlier ones, so the newest value wins. An absent key matches only
    // reports that carry no instance key.
    for (const auto& s : of_kind<DriverStateEvent>(events))
        if (s.id == id && s.instance_key == key) out = s.value;
    return out;
}

std::vector<DriverEmitEvent> emitted(const std::vector<DriverEvent>& events, const std::string& id) {
    std::vector<DriverEmitEvent> out;
    for (const auto& e : of_kind<DriverEmitEvent>(events))
        if (e.id == id) out.push_back(e);
    return out;
}

EventSink EventLog::sink() { return std::make_shared<const std::function<void(DriverEvent)>>(Recorder::sink()); }

std::vector<std::string> EventLog::logs() const {
    std::vector<std::string> out;
    for (auto& l : of<DriverLogEvent>()) out.push_back(l.text);
    return out;
}

bool EventLog::wait_log(const std::string& part, std::chrono::milliseconds timeout) {
    // The test:: prefix is needed because the member of the same name hides the free function.
    return wait([&](const std::vector<DriverEvent>& events) { return test::has_log(events, part); }, timeout);
}

bool EventLog::wait_for_error(const std::string& where, std::chrono::milliseconds timeout) {
    return wait(
        [&](const std::vector<DriverEvent>& events) {
            for (const auto& e : events)
                if (auto* err = std::get_if<DriverErrorEvent>(&e); err && err->where == where) return true;
            return false;
        },
        timeout);
}

bool EventLog::wait_state(const std::string& id, const std::optional<std::string>& key, const Json& value,
                          std::chrono::milliseconds timeout, StateReport which) {
    // A state nobody waited on yet starts at 0. The reference stays valid because map entries do
    // not move.
    std::size_t& taken = taken_[{id, key}];
    std::size_t reports = 0;
    bool fresh = wait(
        [&](const std::vector<DriverEvent>& events) {
            std::optional<Json> last;
            // The condition can run several times over a growing list, so each run counts from
            // zero.
            reports = 0;
            for (const auto& s : of_kind<DriverStateEvent>(events))
                if (s.id == id && s.instance_key == key) ++reports, last = s.value;
            // If an earlier wait took 2 reports, a third one must have arrived and the newest must
            // hold the value.
            return (which == StateReport::Any || reports > taken) && last == value;
        },
        timeout);
    // Success uses up every report counted, including ones with other values in between. A
    // time-out leaves the mark alone, so a later wait can still take them.
    if (fresh) taken = reports;
    return fresh;
}

}  // namespace vorn::test
