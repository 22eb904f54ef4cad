// CoAP requests over DTLS: placeholders that throw until the module lands.
#include "runtime/host/host_module.hpp"

namespace vorn {

void define_coap(HostTable& table, const HostStatePtr&) {
    table.add("coapRequest", not_available_yet("coapRequest"));
    table.add("coapCancel", not_available_yet("coapCancel"));
    table.add("coapReset", not_available_yet("coapReset"));
}

// No request is ever made yet, so no message arrives.
void dispatch_coap(HostState&, VornCalls&, CoapMsg&) {}
void dispatch_coap_session_failed(HostState&, VornCalls&, CoapSessionFailedMsg&) {}

}  // namespace vorn
