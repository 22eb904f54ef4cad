/*
 * Carries what a running driver reports to everyone interested in it. A sink built here holds one
 * instance's shared state; when the driver calls it, the event's type picks an overload of the
 * visitor. States and emitted events go to the live pages, emitted events also to the recent list
 * and the automations, errors to the last-error holder and stderr, and logs to stdout.
 */
#include "server/main/event_sink.hpp"

#include <cstdio>

#include "common/clock.hpp"

namespace vorn {

namespace {

// One write per line, so lines of drivers running side by side never interleave.
void print_line(std::FILE* stream, std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

struct FanOut {
    const EventSinkState& sink;

    void operator()(DriverStateEvent& e) const {
        Json state = Json::object();
        state["id"] = std::move(e.id);
        if (e.instance_key) state["instanceKey"] = std::move(*e.instance_key);
        state["value"] = std::move(e.value);
        Json msg = Json::object();
        msg["type"] = "state";
        msg["instanceId"] = sink.instance_id;
        msg["state"] = std::move(state);
        live_publish(sink.live, msg);
    }

    void operator()(DriverEmitEvent& e) const {
        // Copied before the id is moved into the JSON below, because the automation event at the
        // end still needs it.
        std::string event_id = e.id;
        Json event = Json::object();
        event["id"] = std::move(e.id);
        if (e.params) event["params"] = std::move(*e.params);
        // With no page listening, the message and its copy of the event aren't built; the steps
        // below still run.
        if (sink.live.receiver_count() > 0) {
            Json msg = Json::object();
            msg["type"] = "event";
            msg["instanceId"] = sink.instance_id;
            msg["event"] = event;
            live_publish(sink.live, msg);
        }
        // Added after the live message took its copy, so the time appears in the recent list and
        // not in that message.
        event["t"] = unix_millis_now();
        {
            std::lock_guard lock(sink.recent_events->mutex);
            auto& events = sink.recent_events->events;
            events.push_back(std::move(event));
            // One event goes in per call, so dropping one is enough: the 51st pushes out the
            // oldest and 50 remain.
            if (events.size() > RecentEvents::LIMIT) events.pop_front();
        }
        if (sink.automation_events) sink.automation_events->push(AutomationEvent{sink.instance_id, std::move(event_id)});
    }

    void operator()(DriverErrorEvent& e) const {
        print_line(stderr, "[" + sink.instance_id + "] error in " + e.where + ": " + e.message);
        std::lock_guard lock(sink.last_error->mutex);
        sink.last_error->text = e.where + ": " + e.message;
    }

    void operator()(DriverLogEvent& e) const { print_line(stdout, std::move(e.text)); }
};

}  // namespace

void fan_out_driver_event(const EventSinkState& sink, DriverEvent event) { std::visit(FanOut{sink}, event); }

EventSink make_event_sink(std::string instance_id, const LiveHub& live, std::shared_ptr<RecentEvents> recent_events,
                          std::shared_ptr<AutomationEventQueue> automation_events, std::shared_ptr<LastError> last_error) {
    // The returned function shares ownership of this state, so the state lives as long as a copy
    // of the sink does.
    auto state = std::make_shared<const EventSinkState>(EventSinkState{
        std::move(instance_id), live, std::move(recent_events), std::move(automation_events), std::move(last_error)});
    return std::make_shared<const std::function<void(DriverEvent)>>(
        [state](DriverEvent event) { fan_out_driver_event(*state, std::move(event)); });
}

}  // namespace vorn
