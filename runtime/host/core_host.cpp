// The core `__host` functions: log, error, setState, emitEvent, and the timers behind ctx.clock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include <boost/asio/steady_timer.hpp>

#include "common/json_parse.hpp"
#include "runtime/host/host_module.hpp"
#include "runtime/lib/driver_runtime_testing.hpp"
#include "runtime/host/timer_delay.hpp"

namespace vorn {

namespace {

// Shared by the whole process, and atomic so that threads may set and read it freely. timerStart
// reads it once per timer, so a change leaves running timers at their old period.
std::atomic<double> clock_speed{1.0};

void send_to_sink(const HostState& state, DriverEvent event) {
    EventSink sink = state.sink;  // a copy: the sink may run long and must not see the state borrowed
    if (sink && *sink) (*sink)(std::move(event));
}

// Sleeps, posts FireTimer, and for a repeating timer starts over: the period runs from the
// previous post, and missed periods aren't made up.
class TimerTask final : public HostObject, public std::enable_shared_from_this<TimerTask> {
public:
    TimerTask(boost::asio::io_context& io, std::chrono::milliseconds delay, HostSender sender, std::uint32_t id,
              bool repeat)
        : timer_(io), delay_(delay), sender_(std::move(sender)), id_(id), repeat_(repeat) {}

    // The pending wait holds a shared_ptr to the task, which keeps it alive even after the timers
    // map drops it. The task must therefore already be owned by a shared_ptr when this is called.
    void start() {
        timer_.expires_after(delay_);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->on_wait(ec); });
    }
    void abort() override {
        // cancel() can't recall a completion that is already queued as successful; the flag stops
        // that one from posting.
        aborted_ = true;
        timer_.cancel();
    }
    bool finished() const override { return finished_; }

private:
    void on_wait(const boost::system::error_code& ec) {
        if (ec || aborted_) return;
        if (!repeat_) finished_ = true;  // ended before its FireTimer is handled
        // A failed send ends a repeating timer too, instead of letting it rearm with nobody to
        // receive its messages.
        if (!sender_.send(FireTimerMsg{id_})) {
            finished_ = true;
            return;
        }
        if (repeat_) start();
    }

    boost::asio::steady_timer timer_;
    std::chrono::milliseconds delay_;
    HostSender sender_;
    std::uint32_t id_;
    bool repeat_;
    bool aborted_ = false;
    bool finished_ = false;
};

}  // namespace

// Zero, negative factors and NaN all fail the comparison and fall back to normal speed.
void set_driver_clock_speed(double factor) { clock_speed = factor > 0 ? factor : 1.0; }
double driver_clock_speed() { return clock_speed.load(); }

void define_core(HostTable& table, const HostStatePtr& state) {
    table.add("log", [state](const HostArgs& args) -> JsValue {
        send_to_sink(*state, DriverLogEvent{args.text(0)});
        return {};
    });
    table.add("error", [state](const HostArgs& args) -> JsValue {
        send_to_sink(*state, DriverErrorEvent{args.text(0), args.text(1)});
        return {};
    });
    table.add("setState", [state](const HostArgs& args) -> JsValue {
        std::string id = args.text(0);
        // Text that isn't JSON, or is too wide or deep to take, stores null.
        auto parsed = parse_json_guarded(args.text(1));
        Json value = std::holds_alternative<Json>(parsed) ? std::move(std::get<Json>(parsed)) : Json(nullptr);
        std::optional<std::string> key = args.optional_text(2);
        // The store is updated before the event goes out, and id, key and value are moved from
        // only after that. With id "lamp" and key "on" the entry is "lamp#on"; without a key it is
        // "lamp".
        state->driver_state->set(key ? id + "#" + *key : id, value);
        send_to_sink(*state, DriverStateEvent{std::move(id), std::move(key), std::move(value)});
        return {};
    });
    table.add("emitEvent", [state](const HostArgs& args) -> JsValue {
        std::string id = args.text(0);
        std::optional<Json> params;
        if (auto text = args.optional_text(1)) {
            auto parsed = parse_json_guarded(*text);
            // Params that don't parse are left absent and the event is still sent, whereas
            // setState stores null.
            if (auto* value = std::get_if<Json>(&parsed)) params = std::move(*value);
        }
        send_to_sink(*state, DriverEmitEvent{std::move(id), std::move(params)});
        return {};
    });
    table.add("timerStart", [state](const HostArgs& args) -> JsValue {
        // At speed 4 a delay of 1000 becomes 250 before timer_delay converts it.
        double delay = args.number(0) / clock_speed.load();
        bool repeat = args.boolean(1);
        std::uint32_t id = state->take_id();
        auto task = std::make_shared<TimerTask>(state->io, timer_delay(delay), state->sender, id, repeat);
        task->start();
        // A task still listed under this id is aborted before its entry is overwritten; its
        // pending wait would otherwise keep it alive and posting under the same id.
        if (auto old = state->timers.find(id); old != state->timers.end()) old->second->abort();
        state->timers[id] = task;
        return id;
    });
    table.add("timerCancel", [state](const HostArgs& args) -> JsValue {
        std::uint32_t id = args.u32(0);
        if (auto it = state->timers.find(id); it != state->timers.end()) {
            // Moved out before the erase so that the task is still held for abort(). An unknown id
            // is ignored.
            auto task = std::move(it->second);
            state->timers.erase(it);
            task->abort();
        }
        return {};
    });
}

}  // namespace vorn
