// The one event recorder of the tests: what a driver, a host module's task or a transport posts
// from its own thread, kept in order and waited for from the test's thread. A wait wakes on every
// new event and checks its condition under the recorder's lock, so the condition sees the events
// as a vector and must not call back into the recorder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <variant>
#include <vector>

namespace vorn::test {

// For events that are a variant: those of one kind, in order.
template <class T, class Event>
std::vector<T> of_kind(const std::vector<Event>& events) {
    std::vector<T> out;
    for (const auto& e : events)
        if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
}

template <class Event>
class Recorder {
public:
    // Long enough for a loaded machine running the suite in parallel; a wait that holds ends at once.
    static constexpr std::chrono::milliseconds kWaitLimit{10000};
    using Condition = std::function<bool(const std::vector<Event>&)>;

    // Notifies under the lock: once a wait saw its condition hold, the pushing thread no longer
    // touches the recorder, so the test may end and destroy it.
    void push(Event event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    // A sink that records into this recorder, which must outlive it.
    std::function<void(Event)> sink() {
        return [this](Event event) { push(std::move(event)); };
    }

    // Waits until the condition holds over the events so far; false after the timeout.
    bool wait(const Condition& holds, std::chrono::milliseconds timeout = kWaitLimit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return holds(events_); });
    }
    bool wait_count(std::size_t n, std::chrono::milliseconds timeout = kWaitLimit) {
        return wait([n](const std::vector<Event>& events) { return events.size() >= n; }, timeout);
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    template <class T>
    std::vector<T> of() const {
        return of_kind<T>(events());
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

}  // namespace vorn::test
