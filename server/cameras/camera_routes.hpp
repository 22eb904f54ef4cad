// The camera routes: the camera list ("/api/cameras") and the camera socket ("/camera-ws").
#pragma once

#include <memory>
#include <vector>

#include "server/http/router.hpp"

namespace vorn {

struct AppState;

// Protected routes, as data; build_router adds them behind the session gate.
std::vector<http::Route> camera_routes(std::shared_ptr<AppState> state);

}  // namespace vorn
