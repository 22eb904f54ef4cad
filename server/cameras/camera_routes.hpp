// The dashboard content routes: cameras, bindings and files.
#pragma once

#include <memory>
#include <vector>

#include "server/http/router.hpp"

namespace vorn {

struct AppState;

// Protected routes, as data; build_router adds them behind the session gate.
std::vector<http::Route> dashboard_routes(std::shared_ptr<AppState> state);

}  // namespace vorn
