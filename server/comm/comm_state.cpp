// Placeholder until the comm subsystem lands: every request type is unknown.
#include "server/comm/comm_state.hpp"

namespace vorn {

std::shared_ptr<CommState> comm_state_load(std::shared_ptr<PushState> push) {
    auto state = std::make_shared<CommState>();
    state->push = std::move(push);
    return state;
}

void run_comm_ring_task(asio::io_context&, std::shared_ptr<CommState>) {}

Json comm_dispatch(CommState&, CommConnection&, const Json& request) {
    std::string type;
    if (auto it = request.find("type"); it != request.end() && it->is_string()) type = it->get<std::string>();
    return Json{{"ok", false}, {"error", "Unknown request type: " + type}};
}

void comm_disconnect(CommState&, CommConnection&) {}

}  // namespace vorn

#include "server/comm/comm_routes.hpp"

namespace vorn {
std::vector<http::Route> comm_file_routes(std::shared_ptr<AppState>) { return {}; }
}  // namespace vorn
