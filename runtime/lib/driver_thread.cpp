// Driver threads as the server sees them: start (blocking until the boot is done), connect,
// action calls, state snapshots and stop.
#include <pthread.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/host/driver_thread.hpp"

namespace vorn {

constexpr std::size_t driver_thread_stack = 8 * 1024 * 1024;

struct DriverThread {
    std::string manifest_id;
    std::shared_ptr<HostChannel> channel = std::make_shared<HostChannel>();
    std::shared_ptr<DriverState> state = std::make_shared<DriverState>();
    std::shared_ptr<Watchdog> watchdog = std::make_shared<Watchdog>();
    std::shared_ptr<InterruptLine> line = std::make_shared<InterruptLine>();

    std::mutex join_mutex;
    pthread_t thread{};
    bool thread_released = false;  // joined or detached

    // Stamps the first stop request, stops running driver code at once and queues Stop.
    void signal_stop() {
        watchdog->request_stop();
        line->request();
        channel->send(StopMsg{});
    }
    void join() {
        std::lock_guard lock(join_mutex);
        if (thread_released) return;
        pthread_join(thread, nullptr);
        thread_released = true;
    }
    void detach() {
        std::lock_guard lock(join_mutex);
        if (thread_released) return;
        pthread_detach(thread);
        thread_released = true;
    }
};

DriverHandle::DriverHandle(Json manifest, std::shared_ptr<DriverThread> thread)
    : manifest_(std::move(manifest)), thread_(std::move(thread)) {}
DriverHandle::DriverHandle(DriverHandle&&) noexcept = default;
DriverHandle& DriverHandle::operator=(DriverHandle&& other) noexcept {
    if (this != &other) {
        if (thread_) signal_driver_stop(*this), thread_->detach();
        manifest_ = std::move(other.manifest_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}
DriverHandle::~DriverHandle() {
    if (!thread_) return;
    thread_->signal_stop();
    thread_->detach();
}

namespace {

void* thread_main(void* raw) {
    std::unique_ptr<DriverThreadArgs> args(static_cast<DriverThreadArgs*>(raw));
    run_driver_thread(std::move(*args));
    return nullptr;
}

}  // namespace

StartResult start_driver_thread(const Json& manifest, const std::string& source, const std::string& source_path,
                                const Json& config, EventSink sink) {
    auto record = std::make_shared<DriverThread>();
    auto id = manifest.is_object() ? manifest.find("id") : manifest.end();
    record->manifest_id = manifest.is_object() && id != manifest.end() && id->is_string() ? id->get<std::string>()
                                                                                          : "driver";

    auto args = std::make_unique<DriverThreadArgs>();
    args->manifest_id = record->manifest_id;
    args->source_path = source_path;
    args->source = source;
    args->config = config;
    args->watchdog = record->watchdog;
    args->channel = record->channel;
    args->sink = std::move(sink);
    args->state = record->state;
    args->line = record->line;
    std::future<std::optional<std::string>> boot = args->boot.get_future();

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, driver_thread_stack);
    int rc = pthread_create(&record->thread, &attr, thread_main, args.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::string(std::strerror(rc));
    args.release();  // the thread owns them now
    // Linux keeps thread names to 15 bytes.
    std::string name = ("vorn-" + record->manifest_id).substr(0, 15);
    pthread_setname_np(record->thread, name.c_str());

    std::optional<std::string> failure;
    try {
        failure = boot.get();
    } catch (const std::future_error&) {
        failure = "driver thread exited while loading";
    }
    if (failure) {
        record->join();  // a failed start leaves no thread behind
        return *failure;
    }
    return DriverHandle(manifest, std::move(record));
}

void connect_driver(const DriverHandle& handle) {
    if (auto t = handle.thread()) t->channel->send(ConnectMsg{});
}

std::future<ActionReply> call_driver_action(const DriverHandle& handle, const std::string& action, Json params) {
    CallMsg call{action, std::move(params), {}};
    std::future<ActionReply> reply = call.reply.get_future();
    if (auto t = handle.thread()) t->channel->send(std::move(call));
    return reply;  // a dropped call breaks the promise: the caller sees a stopped instance
}

std::vector<std::pair<std::string, Json>> driver_state_snapshot(const DriverHandle& handle) {
    auto t = handle.thread();
    return t ? t->state->snapshot() : std::vector<std::pair<std::string, Json>>{};
}

std::uint64_t driver_connections_opened(const DriverHandle& handle) {
    auto t = handle.thread();
    return t ? t->state->connections_opened.load() : 0;
}

DriverActivity driver_activity(const DriverHandle& handle) {
    auto t = handle.thread();
    if (!t) return {};
    const DriverState& state = *t->state;
    return DriverActivity{state.timers_fired.load(), state.live_timers.load(), state.bytes_received.load(),
                          state.bytes_sent.load()};
}

void stop_driver(DriverHandle handle) {
    auto t = handle.thread();
    if (!t) return;
    t->signal_stop();
    t->join();
}

void signal_driver_stop(const DriverHandle& handle) {
    if (auto t = handle.thread()) t->signal_stop();
}

StartResult load_driver_dir(const std::string& folder, const Json& config, EventSink sink) {
    namespace fs = std::filesystem;
    auto read = [](const fs::path& path, std::string& out) -> std::optional<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return path.string() + ": " + std::strerror(errno);
        std::ostringstream body;
        body << in.rdbuf();
        out = body.str();
        return std::nullopt;
    };
    std::string manifest_text, source;
    if (auto error = read(fs::path(folder) / "manifest.json", manifest_text)) return *error;
    Json manifest;
    try {
        manifest = Json::parse(manifest_text);
    } catch (const Json::exception& error) {
        return std::string("manifest.json: ") + error.what();
    }
    fs::path driver = fs::path(folder) / "driver.js";
    if (auto error = read(driver, source)) return *error;
    return start_driver_thread(manifest, source, driver.string(), config, std::move(sink));
}

}  // namespace vorn
