#include "server/push/push_delivery.hpp"

namespace vorn {

bool notify_push_device(std::shared_ptr<PushState>, const std::string&, const std::string&, const std::string&, Json) {
    return false;
}

}  // namespace vorn
