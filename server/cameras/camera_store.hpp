// Cameras and the built-in default model and image.
#pragma once

#include <memory>

namespace vorn {

struct CameraStore {};

std::shared_ptr<CameraStore> load_camera_store();

}  // namespace vorn
