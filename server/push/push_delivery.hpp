// Sending one Web Push notification to a device: payload, message encryption, VAPID and the request.
#pragma once

#include <memory>
#include <string>

#include "server/push/push_state.hpp"
#include "common/json.hpp"

namespace vorn {

// Looks up the device's subscription and, when there is one, starts a detached task that sends the
// notification; returns at once. False when the device has no subscription or nothing can send.
bool notify_push_device(std::shared_ptr<PushState> push, const std::string& device_id, const std::string& title,
                        const std::string& body, Json data);

// {"title", "body", "icon", "data"}. A body too long for one push message is cut at a character
// boundary so that the compact text fits.
Json build_push_payload(const std::string& title, const std::string& body, const Json& data);

// Sends the payload to the subscription on the push state's executor and handles the answer: a gone
// subscription (404, 410) is removed, any other failure printed. Reports nothing to the caller.
void push_send_task(std::shared_ptr<PushState> push, std::string device_id, Json subscription, Json payload);

}  // namespace vorn
