// Placeholder until instances can run: no instance routes yet.
#include "server/main/build_router.hpp"

namespace vorn {

std::vector<http::Route> instance_routes(std::shared_ptr<AppState>) { return {}; }

}  // namespace vorn
