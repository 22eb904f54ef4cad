// The dashboard content routes: the bindings document, its generation from the instances, and the
// model and image uploads.
#pragma once

#include <memory>
#include <vector>

#include "server/http/router.hpp"

namespace vorn {

struct AppState;

// Protected routes, as data; build_router adds them behind the session gate.
std::vector<http::Route> content_routes(std::shared_ptr<AppState> state);

}  // namespace vorn
