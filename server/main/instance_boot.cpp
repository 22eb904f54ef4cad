/*
 * Starts the configured instances in file order, each on the calling thread before the next one.
 * For an entry it reads the driver's manifest, then starts the driver with the record's own event
 * and error holders, and finally appends the record to the list. A manifest or start failure is
 * logged and stored as the record's last error, and the loop goes on with the next entry.
 */
#include "server/main/instance_boot.hpp"

#include <iostream>

#include "server/main/instance_lifecycle.hpp"
#include "server/main/saved_instances.hpp"

namespace vorn {

void boot_saved_instances(AppState& state) {
    for (auto& saved : read_saved_instances_file(state.config_path)) {
        InstanceRecord record;
        record.saved = saved;
        std::optional<std::string> failure;
        auto manifest = read_driver_manifest(state, saved.driver);
        if (auto* err = std::get_if<std::string>(&manifest)) {
            failure = *err;
        } else {
            // The manifest stays with the record even when the start below fails.
            record.manifest = std::move(std::get<Json>(manifest));
            auto started = start_instance(state, saved.id, saved, record.recent_events, record.last_error);
            if (started.handle) record.handle = std::move(started.handle);
            else failure = std::move(started.error);
        }
        if (failure) {
            std::cerr << "Failed to start instance \"" << saved.id << "\" (" << saved.driver << ") at boot: " << *failure
                      << "\n";
            // Kept in the list, stopped, so the next save doesn't drop it from the file; the page shows why.
            std::lock_guard lock(record.last_error->mutex);
            record.last_error->text = "load: " + *failure;
        } else {
            std::cout << "Started instance \"" << saved.id << "\" (" << saved.driver << ")\n" << std::flush;
        }
        std::lock_guard lock(state.instances.mutex);
        state.instances.records.push_back(std::move(record));
    }
}

}  // namespace vorn
