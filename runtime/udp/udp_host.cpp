// UDP sockets of the dgram module: placeholders that throw until the module lands.
#include "runtime/host/host_module.hpp"

namespace vorn {

void define_udp(HostTable& table, const HostStatePtr&) {
    table.add("udpOpen", not_available_yet("udpOpen"));
    table.add("udpBind", not_available_yet("udpBind"));
    table.add("udpSend", not_available_yet("udpSend"));
    table.add("udpSetBroadcast", not_available_yet("udpSetBroadcast"));
    table.add("udpClose", not_available_yet("udpClose"));
}

// No socket is ever opened yet, so no message arrives.
void dispatch_udp(HostState&, VornCalls&, UdpMsg&) {}

}  // namespace vorn
