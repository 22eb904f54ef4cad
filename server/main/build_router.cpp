/*
 * Assembles the server's HTTP router from the shared application state. The sign-in routes and the
 * session gate are built on one auth state, so both work from the same data. The subsystems'
 * routes, the "/ws" socket among them, go in as protected routes, and the web UI's files serve as
 * the fallback.
 */
#include "server/main/build_router.hpp"

#include "server/auth/auth_state.hpp"
#include "server/automations/automation_routes.hpp"
#include "server/cameras/camera_routes.hpp"
#include "server/comm/comm_routes.hpp"
#include "server/content/content_routes.hpp"
#include "server/data/driver_package_routes.hpp"
#include "server/live/live_socket.hpp"
#include "server/main/instances_api.hpp"
#include "server/static_files/serve_static.hpp"

namespace vorn {

// The router is filled here and handed out as const, so callers can't add routes later.
std::shared_ptr<const http::Router> build_router(std::shared_ptr<AppState> state) {
    auto router = std::make_shared<http::Router>();
    auto auth = load_auth_state();
    auto ui = std::make_shared<const UiFolders>(resolve_ui_folders());

    add_sign_in_routes(*router, auth);
    router->add_protected(instance_routes(state));
    router->add_protected(driver_package_routes(state));
    router->add_protected(automation_routes(state));
    router->add_protected(camera_routes(state));
    router->add_protected(content_routes(state));
    router->add_protected(comm_file_routes(state));
    router->add_protected(http::Route{http::Verb::get, "/ws", nullptr, live_ws_handler(state), 0});
    router->set_fallback(serve_static(ui, state->runtime.blocking_pool()));
    router->set_gate(require_session(auth));
    return router;
}

}  // namespace vorn
