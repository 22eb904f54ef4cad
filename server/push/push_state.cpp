#include "server/push/push_state.hpp"

namespace vorn {

std::variant<std::shared_ptr<PushState>, std::string> init_push() { return std::make_shared<PushState>(); }

std::string resolve_push_data_path(const std::string& file_name) { return file_name; }

Json load_push_subscriptions(const PushState&) { return Json::object(); }

void save_push_subscriptions(const PushState&, const Json&) {}

bool add_push_subscription(PushState&, const std::string&, const std::string&, const Json&) { return false; }

void remove_push_subscription(PushState&, const std::string&) {}

const std::string& push_public_key(const PushState& push) { return push.public_key; }

}  // namespace vorn
