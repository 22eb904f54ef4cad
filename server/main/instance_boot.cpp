// Placeholder until drivers can run: saved instances are listed, stopped.
#include "server/main/instance_boot.hpp"

#include "server/main/saved_instances.hpp"

namespace vorn {

void boot_saved_instances(AppState& state) {
    auto saved = read_saved_instances_file(state.config_path);
    std::lock_guard lock(state.instances.mutex);
    for (auto& s : saved) {
        InstanceRecord r;
        r.saved = std::move(s);
        state.instances.records.push_back(std::move(r));
    }
}

}  // namespace vorn
