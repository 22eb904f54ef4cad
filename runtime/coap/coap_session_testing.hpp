// What tests turn on a CoAP session: its time units, so that retransmissions and the handshake's
// limit run in milliseconds.
#pragma once

#include <chrono>

#include "runtime/coap/coap_session.hpp"

namespace vorn {

struct CoapTiming {
    std::chrono::milliseconds tick{250};             // how often retransmissions are looked at
    std::chrono::milliseconds second{1000};          // the unit of the 2, 4, 8, 16, 32 s schedule
    std::chrono::milliseconds handshake_limit{15000};
};

// spawn_coap_session with its clock turned.
std::shared_ptr<HostObject> spawn_coap_session(boost::asio::any_io_executor executor, CoapPeer peer,
                                               std::shared_ptr<CoapCommandChannel> commands, CoapEventPost post,
                                               std::function<void(std::string)> on_fault, CoapTiming timing);

}  // namespace vorn
