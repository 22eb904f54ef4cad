// Web Push keys and subscriptions.
#pragma once

#include <memory>
#include <string>
#include <variant>

namespace vorn {

struct PushState {};

// The push state, or why there is none.
std::variant<std::shared_ptr<PushState>, std::string> init_push();

}  // namespace vorn
