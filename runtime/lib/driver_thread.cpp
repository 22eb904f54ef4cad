// Driver threads as the server sees them: start, connect, action calls, state snapshots and stop.
#include <pthread.h>

#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json_parse.hpp"
#include "common/os_error.hpp"
#include "runtime/host/driver_thread.hpp"
#include "runtime/lib/driver_runtime_testing.hpp"

namespace vorn {

// 8 MiB, set explicitly so that a driver's stack doesn't depend on the process's default size.
constexpr std::size_t driver_thread_stack = 8 * 1024 * 1024;

// The record shared by the handle and the driver thread; either may let go first. The channel,
// state, watchdog and line are shared pointers of their own because the running driver gets them
// through DriverThreadArgs, without this record.
struct DriverThread {
    std::string manifest_id;
    std::shared_ptr<HostChannel> channel = std::make_shared<HostChannel>();
    std::shared_ptr<DriverState> state = std::make_shared<DriverState>();
    std::shared_ptr<Watchdog> watchdog = std::make_shared<Watchdog>();
    std::shared_ptr<InterruptLine> line = std::make_shared<InterruptLine>();

    // Stamps the first stop request, stops running driver code at once and queues Stop.
    void signal_stop() {
        // The stamp goes first, so whatever reacts to the interrupt or the message already finds
        // the stop requested. This can run twice for one thread, for instance from
        // signal_driver_stop() and then the handle's destructor.
        watchdog->request_stop();
        line->request();
        channel->send(StopMsg{});
    }

    // Completes `ended` once the thread has ended (at once when it already has).
    void on_end(StopCompletion ended) {
        std::lock_guard lock(end_mutex_);
        // The check and the push share one lock with finish(), so a waiter either sees the end or
        // is in the list before finish() walks it; none is left untold.
        if (ended_) ended.complete();
        else end_waiters_.push_back(std::move(ended));
    }
    // The thread's last act, once it let go of everything it held.
    void finish() {
        std::lock_guard lock(end_mutex_);
        ended_ = true;
        // Completed with the mutex held, so complete() must not lead back into on_end() on the
        // same thread.
        for (auto& waiter : end_waiters_) waiter.complete();
        end_waiters_.clear();
    }

private:
    std::mutex end_mutex_;
    bool ended_ = false;
    std::vector<StopCompletion> end_waiters_;
};

DriverHandle::DriverHandle(Json manifest, std::shared_ptr<DriverThread> thread)
    : manifest_(std::move(manifest)), thread_(std::move(thread)) {}
DriverHandle::DriverHandle(DriverHandle&&) noexcept = default;
DriverHandle& DriverHandle::operator=(DriverHandle&& other) noexcept {
    if (this != &other) {
        // The thread held so far is told to stop, as the destructor would do, because this handle
        // is about to lose it. Self-assignment is skipped, as it would stop the driver the handle
        // keeps.
        if (thread_) thread_->signal_stop();
        manifest_ = std::move(other.manifest_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}
// Signals the stop without waiting: the thread runs to its end on its own reference to the record.
// A moved-from handle holds no thread and stops nothing.
DriverHandle::~DriverHandle() {
    if (thread_) thread_->signal_stop();
}

namespace {

// What a new thread starts with. It owns this until it ends.
struct ThreadStart {
    DriverThreadArgs args;
    std::shared_ptr<DriverThread> record;
    Json manifest;
    StartCompletion started;
    std::optional<std::string> boot_failure;  // told once the thread has ended
};

void* thread_main(void* raw) {
    // Takes up the ownership that launch_driver_thread() gives away once pthread_create() has
    // succeeded.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    // Linux keeps thread names to 15 bytes.
    std::string name = ("vorn-" + start->record->manifest_id).substr(0, 15);
    // A longer name would be refused, not cut. "vorn-" takes 5 bytes, so 10 remain for the id:
    // "thermostat-hall" shows as "vorn-thermostat".
    pthread_setname_np(pthread_self(), name.c_str());

    run_driver_thread(std::move(start->args));
    // These three are moved out because they are still needed after the reset below destroys the
    // struct.
    auto record = std::move(start->record);
    auto started = std::move(start->started);
    auto boot_failure = std::move(start->boot_failure);
    start.reset();  // what the driver held (its sink among them) goes before anyone hears of the end
    record->finish();
    if (boot_failure) started.complete(std::move(*boot_failure));  // a failed start leaves no thread behind
    return nullptr;
}

}  // namespace

// Returns without waiting for the driver to boot. `started` gets a handle once the boot succeeds,
// or an error text when the thread can't be created or the boot fails.
void launch_driver_thread(Json manifest, std::string source, std::string source_path, Json config, EventSink sink,
                          StartCompletion started) {
    auto start = std::make_unique<ThreadStart>();
    auto record = std::make_shared<DriverThread>();
    // A manifest that isn't an object, or whose id is missing or no string, runs under the id
    // "driver".
    auto id = manifest.is_object() ? manifest.find("id") : manifest.end();
    record->manifest_id = manifest.is_object() && id != manifest.end() && id->is_string() ? id->get<std::string>()
                                                                                          : "driver";
    DriverThreadArgs& args = start->args;
    args.manifest_id = record->manifest_id;
    args.source_path = std::move(source_path);
    args.source = std::move(source);
    args.config = std::move(config);
    args.watchdog = record->watchdog;
    args.channel = record->channel;
    args.sink = std::move(sink);
    args.state = record->state;
    args.line = record->line;
    // The callback is stored inside the struct it points to, so it holds a plain pointer; an
    // owning one would keep the struct alive for ever. Success is told at once, while a failure is
    // only noted here and told by thread_main() after the thread has let go of everything.
    args.boot = [start = start.get()](std::optional<std::string> failure) {
        if (failure) start->boot_failure = std::move(failure);
        else start->started.complete(DriverHandle(start->manifest, start->record));  // unheard: the handle stops it
    };
    start->record = record;
    start->manifest = std::move(manifest);
    // Copied, not moved: the original is still needed to report a failed pthread_create().
    start->started = started;

    // Detached: nobody joins a driver thread; its end is told through on_end().
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, driver_thread_stack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread{};
    // Once this succeeds the new thread may already have freed the struct, so `start` may only be
    // released after it, not read.
    int rc = pthread_create(&thread, &attr, thread_main, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // pthread_create() returns its error number instead of setting errno. The struct is still
        // owned here and is freed on return.
        started.complete(os_error_message(rc));
        return;
    }
    start.release();  // the thread owns it now
}

StartResult start_driver_thread(const Json& manifest, const std::string& source, const std::string& source_path,
                                const Json& config, EventSink sink) {
    return async_start_driver(manifest, source, source_path, config, std::move(sink), boost::asio::use_future).get();
}

void connect_driver(const DriverHandle& handle) {
    if (auto t = handle.thread()) t->channel->send(ConnectMsg{});
}

void send_driver_action(const std::shared_ptr<DriverThread>& thread, std::string action, Json params,
                        ActionReplyCompletion reply) {
    // With no thread the call is never sent and is destroyed on return, so its reply ends as that
    // of a refused call does.
    CallMsg call{std::move(action), std::move(params), PendingReply(std::move(reply))};
    if (thread) thread->channel->send(std::move(call));
    // A call the channel refused goes here, unanswered: its reply says the driver stopped.
}

std::vector<std::pair<std::string, Json>> driver_state_snapshot(const DriverHandle& handle) {
    auto t = handle.thread();
    return t ? t->state->snapshot() : std::vector<std::pair<std::string, Json>>{};
}

std::uint64_t driver_connections_opened(const DriverHandle& handle) {
    auto t = handle.thread();
    return t ? t->state->connections_opened.load() : 0;
}

void stop_driver_thread(const std::shared_ptr<DriverThread>& thread, StopCompletion ended) {
    if (!thread) {
        // Nothing else would ever complete this waiter.
        ended.complete();
        return;
    }
    // Signalling before registering is fine: if the thread ends in between, on_end() completes the
    // waiter at once.
    thread->signal_stop();
    thread->on_end(std::move(ended));
}

DriverActivity driver_activity(const DriverHandle& handle) {
    auto t = handle.thread();
    if (!t) return {};
    const DriverState& state = *t->state;
    // The counters are loaded one after another while the driver may be running, so they needn't
    // belong to the same instant. A handle without a thread gives zeros.
    return DriverActivity{state.timers_fired.load(), state.live_timers.load(), state.bytes_received.load(),
                          state.bytes_sent.load()};
}

void stop_driver(DriverHandle handle) { async_stop_driver(std::move(handle), boost::asio::use_future).get(); }

void signal_driver_stop(const DriverHandle& handle) {
    if (auto t = handle.thread()) t->signal_stop();
}

// Each step that fails returns its text and ends the load, so a bad manifest is reported before
// driver.js is opened.
StartResult load_driver_dir(const std::string& folder, const Json& config, EventSink sink) {
    namespace fs = std::filesystem;
    // Returns the error text, or nothing when `out` holds the whole file.
    auto read = [](const fs::path& path, std::string& out) -> std::optional<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return path.string() + ": " + os_error_message(errno);
        std::ostringstream body;
        body << in.rdbuf();
        out = body.str();
        return std::nullopt;
    };
    std::string manifest_text, source;
    if (auto error = read(fs::path(folder) / "manifest.json", manifest_text)) return *error;
    auto manifest = parse_json_guarded(manifest_text);
    if (auto* error = std::get_if<std::string>(&manifest)) return "manifest.json: " + *error;
    fs::path driver = fs::path(folder) / "driver.js";
    if (auto error = read(driver, source)) return *error;
    return start_driver_thread(std::get<Json>(manifest), source, driver.string(), config, std::move(sink));
}

}  // namespace vorn
