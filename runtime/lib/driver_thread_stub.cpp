// Placeholder until the JavaScript runtime lands: no driver can start yet.
#include "runtime/lib/driver_runtime.hpp"

namespace vorn {

struct DriverThread {
    DriverState state;
    Watchdog watchdog;
};

DriverHandle::DriverHandle(Json manifest, std::shared_ptr<DriverThread> thread)
    : manifest_(std::move(manifest)), thread_(std::move(thread)) {}
DriverHandle::DriverHandle(DriverHandle&&) noexcept = default;
DriverHandle& DriverHandle::operator=(DriverHandle&&) noexcept = default;
DriverHandle::~DriverHandle() = default;

// The result is the error text and never a handle, so callers take their failed-start path.
StartResult start_driver_thread(const Json&, const std::string&, const std::string&, const Json&, EventSink) {
    return std::string("the driver runtime is not available yet");
}

void connect_driver(const DriverHandle&) {}

std::future<ActionReply> call_driver_action(const DriverHandle&, const std::string&, Json) {
    // This promise is destroyed on return without a value, so the future is ready at once and its
    // get() throws a broken-promise std::future_error instead of blocking.
    std::promise<ActionReply> never;
    return never.get_future();
}

std::vector<std::pair<std::string, Json>> driver_state_snapshot(const DriverHandle& handle) {
    return handle.thread() ? handle.thread()->state.snapshot() : std::vector<std::pair<std::string, Json>>{};
}

// No start here gives out a running driver, so there is no end to wait for.
void stop_driver(DriverHandle) {}
void signal_driver_stop(const DriverHandle&) {}

}  // namespace vorn
