// Turns the application state into the HTTP application.
#pragma once

#include <memory>
#include <vector>

#include "server/http/router.hpp"
#include "server/main/app_state.hpp"

namespace vorn {

std::shared_ptr<const http::Router> build_router(std::shared_ptr<AppState> state);

}  // namespace vorn
