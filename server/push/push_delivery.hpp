// Sending one Web Push notification to a device: payload, message encryption, VAPID and the request.
#pragma once

#include <memory>
#include <string>

#include "server/push/push_state.hpp"
#include "server/util/json.hpp"

namespace vorn {

// Looks up the device's subscription and, when there is one, starts a detached task that sends the
// notification; returns at once. False when the device has no subscription or nothing can send.
bool notify_push_device(std::shared_ptr<PushState> push, const std::string& device_id, const std::string& title,
                        const std::string& body, Json data);

}  // namespace vorn
