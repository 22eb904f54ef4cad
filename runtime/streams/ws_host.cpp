// WebSocket clients: placeholders that throw until the module lands.
#include "runtime/host/host_module.hpp"

namespace vorn {

void define_ws(HostTable& table, const HostStatePtr&) {
    table.add("wsOpen", not_available_yet("wsOpen"));
    table.add("wsSend", not_available_yet("wsSend"));
    table.add("wsClose", not_available_yet("wsClose"));
    table.add("wsPing", not_available_yet("wsPing"));
    table.add("wsTerminate", not_available_yet("wsTerminate"));
}

// No socket is ever opened yet, so no message arrives.
void dispatch_ws(HostState&, VornCalls&, WsMsg&) {}

}  // namespace vorn
