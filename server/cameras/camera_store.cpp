#include "server/cameras/camera_store.hpp"

#include "common/env_path.hpp"
#include "server/automations/automation_state.hpp"
#include "server/util/text.hpp"

namespace vorn {

std::shared_ptr<CameraStore> load_camera_store_from(std::filesystem::path path) {
    auto store = std::make_shared<CameraStore>();
    store->path = std::move(path);
    store->cameras = load_json_list(store->path);
    return store;
}

std::shared_ptr<CameraStore> load_camera_store() {
    return load_camera_store_from(path_from_env("VORN_CAMERAS", "cameras.json"));
}

void save_camera_list(const CameraStore& store) { save_json_pretty(store.path, store.cameras, FileAccess::OwnerOnly); }

}  // namespace vorn
