// TLS sockets of the tls module: placeholders that throw until the module lands.
#include "runtime/host/host_module.hpp"

namespace vorn {

void define_tls(HostTable& table, const HostStatePtr&) {
    table.add("tlsOpen", not_available_yet("tlsOpen"));
    table.add("tlsWrite", not_available_yet("tlsWrite"));
    table.add("tlsEnd", not_available_yet("tlsEnd"));
    table.add("tlsDestroy", not_available_yet("tlsDestroy"));
}

// No socket is ever opened yet, so no message arrives.
void dispatch_tls(HostState&, VornCalls&, TlsMsg&) {}

}  // namespace vorn
