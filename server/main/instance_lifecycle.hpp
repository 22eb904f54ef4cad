// Turning a saved instance into a running driver: the driver's files, its configuration and the
// start itself. Nothing here changes the instance list or the file (see instances.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/data/folder_source.hpp"
#include "server/main/instance_record.hpp"
#include "server/util/async.hpp"

namespace vorn {

// Letters, digits, "-" and "_", not empty: the rule for instance ids and driver ids alike.
bool is_plain_id(std::string_view id);

// The driver's "manifest.json", or the failure text. Any JSON value is a manifest.
std::variant<Json, std::string> read_driver_manifest(const FolderSource& drivers, const std::string& driver);

// {"connection": ..., "settings": ...} as the driver sees it; null settings become {}.
Json driver_config(const SavedInstance& saved);

// The decoder's text for the first invalid UTF-8 sequence of `bytes`, or nullopt when all is valid.
std::optional<std::string> utf8_error_text(std::string_view bytes);

// The outcome of one launch: the manifest once it could be read, then a running handle or the
// failure text.
struct Launch {
    std::optional<Json> manifest;
    std::optional<DriverHandle> handle;
    std::string error;
};

// Reads the driver's files on a blocking worker, awaits the driver's boot and connects it.
asio::awaitable<Launch> launch_instance(asio::thread_pool& blocking, FolderSource drivers, SavedInstance saved,
                                        EventSink sink);

}  // namespace vorn
