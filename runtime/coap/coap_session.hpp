// One CoAP session over DTLS with a pre-shared key, shared by every request of a driver to the
// same gateway with the same credentials: it numbers and sends the requests, retransmits them,
// acknowledges and rejects incoming messages, joins block-wise responses and follows
// observations, posting each response for its request id. Tests turn its clock in
// coap_session_testing.hpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>

#include "common/async_queue.hpp"
#include "runtime/coap/coap_event.hpp"
#include "runtime/host/task/host_task.hpp"

namespace vorn {

struct CoapPeer {
    std::string host;
    std::uint16_t port = 5684;
    std::string identity;
    std::string key;
};

using CoapCommandChannel = AsyncQueue<CoapCommand>;
using CoapEventPost = std::function<void(std::uint32_t id, CoapEvent event)>;

inline constexpr const char* kCoapSessionFault = "internal error (vornix bug): the CoAP session failed";

// Runs the session. It ends by itself (finished) when its connection fails or is lost; a fault of
// its own (not an abort) also calls `on_fault` with kCoapSessionFault. abort() ends it at once
// without any further event; call it on the session's executor thread.
std::shared_ptr<HostObject> spawn_coap_session(boost::asio::any_io_executor executor, CoapPeer peer,
                                               std::shared_ptr<CoapCommandChannel> commands, CoapEventPost post,
                                               std::function<void(std::string)> on_fault);

}  // namespace vorn
