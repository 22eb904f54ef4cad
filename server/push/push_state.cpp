// Placeholder until the comm subsystem lands.
#include "server/push/push_state.hpp"

namespace vorn {

std::variant<std::shared_ptr<PushState>, std::string> init_push() { return std::make_shared<PushState>(); }

}  // namespace vorn
