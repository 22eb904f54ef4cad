// The driver connection's send side: tcpConnected, tcpSend, tcpClose and tcpReconnect over the
// transport's write slot (the transport task itself is in tcp_transport.hpp).
#include "runtime/host/host_module.hpp"

namespace vorn {

void define_tcp(HostTable& table, const HostStatePtr& state) {
    table.add("tcpConnected", [state](const HostArgs&) -> JsValue { return state->tcp_write_slot->connected(); });
    table.add("tcpSend", [state](const HostArgs& args) -> JsValue {
        Bytes bytes = args.bytes(0);
        std::size_t count = bytes.size();
        bool sent = state->tcp_write_slot->send(std::move(bytes));
        if (sent) state->driver_state->bytes_sent += count;
        if (!sent) state->report_error("connection", "send dropped " + std::to_string(count) + " bytes: not connected");
        return sent;
    });
    // The flag first: a transport between connections sees it at its next check and ends.
    table.add("tcpClose", [state](const HostArgs&) -> JsValue {
        state->tcp_stop->store(true);
        state->tcp_write_slot->take();
        return {};
    });
    // Ends the live connection without the flag: the transport connects again after its usual
    // back-off, as after any loss. A driver whose stream fell out of step starts over this way.
    table.add("tcpReconnect", [state](const HostArgs&) -> JsValue {
        state->tcp_write_slot->take();
        return {};
    });
}

}  // namespace vorn
