// Turning a saved instance into a running driver and back: manifests, driver configuration,
// start, connect and stop. Starting and stopping block for the driver's boot or stop, so they
// run on blocking workers, never on the asynchronous runtime's own threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/main/app_state.hpp"

namespace vorn {

// Letters, digits, "-" and "_", not empty: the rule for instance ids and driver ids alike.
bool is_plain_id(std::string_view id);

// The driver's "manifest.json", or the failure text. Any JSON value is a manifest.
std::variant<Json, std::string> read_driver_manifest(const AppState& state, const std::string& driver);

// {"connection": ..., "settings": ...} as the driver sees it; null settings become {}.
Json driver_config(const SavedInstance& saved);

// The decoder's text for the first invalid UTF-8 sequence of `bytes`, or nullopt when all is valid.
std::optional<std::string> utf8_error_text(std::string_view bytes);

// The result of one start: a running handle, or the failure text.
struct StartOutcome {
    std::optional<DriverHandle> handle;
    std::string error;
};

// Blocks for the driver's boot; connects it on success. Never changes the instance list or the file.
StartOutcome start_instance(AppState& state, const std::string& instance_id, const SavedInstance& saved,
                            std::shared_ptr<RecentEvents> recent_events, std::shared_ptr<LastError> last_error);

// A new record for an added instance. No record when the manifest can't be read (`error` says why);
// otherwise the record, running or not, and `start_error` when its driver failed to start.
struct CreateOutcome {
    std::optional<InstanceRecord> record;
    std::string error;
    std::optional<std::string> start_error;
};
CreateOutcome create_instance(AppState& state, const SavedInstance& saved);

// Stops a driver on a blocking worker and waits for its thread to end; worker failures are ignored.
asio::awaitable<void> stop_instance(AppState& state, DriverHandle handle);

// The same, without waiting for the end.
void stop_instance_detached(AppState& state, DriverHandle handle);

}  // namespace vorn
