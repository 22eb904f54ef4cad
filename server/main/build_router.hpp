// Turns the application state into the HTTP application.
#pragma once

#include <memory>
#include <vector>

#include "server/http/router.hpp"
#include "server/main/app_state.hpp"

namespace vorn {

std::shared_ptr<const http::Router> build_router(std::shared_ptr<AppState> state);

// The protected routes of each subsystem, as data (defined in the subsystem's own folder).
std::vector<http::Route> instance_routes(std::shared_ptr<AppState> state);     // main/instances_api
std::vector<http::Route> automation_routes(std::shared_ptr<AppState> state);   // automations/
std::vector<http::Route> dashboard_routes(std::shared_ptr<AppState> state);    // cameras/, bindings/, files/
std::vector<http::Route> comm_file_routes(std::shared_ptr<AppState> state);    // comm/

}  // namespace vorn
