// One CoAP session over DTLS with a pre-shared key, shared by every request of a driver to the
// same gateway with the same credentials: it numbers and sends the requests, retransmits them,
// acknowledges and rejects incoming messages, joins block-wise responses and follows
// observations, posting each response for its request id.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/async_queue.hpp"
#include "runtime/coap/coap_event.hpp"

namespace vorn {

struct CoapPeer {
    std::string host;
    std::uint16_t port = 5684;
    std::string identity;
    std::string key;
};

// Time units of a session; tests shrink them.
struct CoapTiming {
    std::chrono::milliseconds tick{250};             // how often retransmissions are looked at
    std::chrono::milliseconds second{1000};          // the unit of the 2, 4, 8, 16, 32 s schedule
    std::chrono::milliseconds handshake_limit{15000};
};

using CoapCommandChannel = AsyncQueue<CoapCommand>;
using CoapEventPost = std::function<void(std::uint32_t id, CoapEvent event)>;

inline constexpr const char* kCoapSessionFault = "internal error (vornix bug): the CoAP session failed";

struct CoapSessionState;

// The supervisor's handle: abort() ends the session at once without any further event.
class CoapSessionHandle {
public:
    CoapSessionHandle() = default;
    explicit CoapSessionHandle(std::shared_ptr<CoapSessionState> state) : state_(std::move(state)) {}
    void abort();  // on the session's executor thread

private:
    std::shared_ptr<CoapSessionState> state_;
};

// Runs the session under its supervisor: when the session ends by a fault of its own (not an
// abort), `on_fault` is called with kCoapSessionFault.
CoapSessionHandle spawn_coap_session(boost::asio::any_io_executor executor, CoapPeer peer,
                                     std::shared_ptr<CoapCommandChannel> commands, CoapEventPost post,
                                     std::function<void(std::string)> on_fault, CoapTiming timing = {});

}  // namespace vorn
