// Helpers for driver runtime tests: a sink that records events, and starting drivers from text.
#pragma once

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/lib/driver_runtime.hpp"

namespace vorn::test {

class EventLog {
public:
    EventSink sink() {
        return std::make_shared<const std::function<void(DriverEvent)>>([this](DriverEvent event) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            changed_.notify_all();
        });
    }

    std::vector<DriverEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    template <class T>
    std::vector<T> of() {
        std::vector<T> out;
        for (auto& e : events())
            if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
        return out;
    }

    std::vector<DriverErrorEvent> errors() { return of<DriverErrorEvent>(); }

    std::vector<std::string> logs() {
        std::vector<std::string> out;
        for (auto& l : of<DriverLogEvent>()) out.push_back(l.text);
        return out;
    }

    // Waits until pred(events) holds; false after the timeout.
    bool wait_for(const std::function<bool(const std::vector<DriverEvent>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
    }

    bool wait_for_error(const std::string& where, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return wait_for(
            [&](const std::vector<DriverEvent>& events) {
                for (auto& e : events)
                    if (auto* err = std::get_if<DriverErrorEvent>(&e); err && err->where == where) return true;
                return false;
            },
            timeout);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DriverEvent> events_;
};

inline Json no_transport() { return Json{{"connection", {{"transport", "none"}}}, {"settings", Json::object()}}; }

inline StartResult start_source(const std::string& source, EventLog& log, Json config = no_transport(),
                                Json manifest = Json{{"id", "test"}}) {
    return start_driver_thread(manifest, source, "/drivers/test/driver.js", config, log.sink());
}

// A file under tests/fixtures/, whole.
inline std::string fixture_text(const std::string& relative) {
    std::ifstream in(std::string(VORN_SOURCE_DIR) + "/tests/fixtures/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Log lines among the events (a wait predicate runs under the log's lock, so it counts itself).
inline std::size_t log_count(const std::vector<DriverEvent>& events) {
    std::size_t n = 0;
    for (auto& e : events) n += std::holds_alternative<DriverLogEvent>(e);
    return n;
}

inline std::string fixture_dir(const std::string& name) {
    return std::string(VORN_SOURCE_DIR) + "/tests/fixtures/drivers/" + name;
}

inline ActionReply call(const DriverHandle& handle, const std::string& action, Json params = Json::object()) {
    auto reply = call_driver_action(handle, action, std::move(params), boost::asio::use_future);
    if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "timed out"};
    return reply.get();
}

}  // namespace vorn::test
