// Routes of the drivers folder: "POST /api/drivers" adds or replaces a driver from its two files,
// "DELETE /api/drivers/{id}" removes one that no instance uses.
#pragma once

#include <memory>
#include <vector>

#include "server/http/router.hpp"

namespace vorn {

struct AppState;

std::vector<http::Route> driver_package_routes(std::shared_ptr<AppState> state);

}  // namespace vorn
