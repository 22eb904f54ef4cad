// Placeholder until dashboard content lands.
#include "server/cameras/camera_store.hpp"

namespace vorn {

std::shared_ptr<CameraStore> load_camera_store() { return std::make_shared<CameraStore>(); }

}  // namespace vorn

#include "server/cameras/camera_routes.hpp"

namespace vorn {
std::vector<http::Route> dashboard_routes(std::shared_ptr<AppState>) { return {}; }
}  // namespace vorn
