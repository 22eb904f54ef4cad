// The driver connection's send side: tcpConnected, tcpSend and tcpClose over the transport's
// write slot (the transport task itself is in tcp_transport.hpp).
#include "runtime/host/host_module.hpp"

namespace vorn {

void define_tcp(HostTable& table, const HostStatePtr& state) {
    table.add("tcpConnected", [state](const HostArgs&) -> JsValue {
        std::lock_guard lock(state->tcp_write_slot->mutex);
        return state->tcp_write_slot->writer != nullptr;
    });
    table.add("tcpSend", [state](const HostArgs& args) -> JsValue {
        Bytes bytes = args.bytes(0);
        std::size_t count = bytes.size();
        bool sent = false;
        {
            std::lock_guard lock(state->tcp_write_slot->mutex);
            if (state->tcp_write_slot->writer) sent = state->tcp_write_slot->writer->send(std::move(bytes));
        }
        if (!sent) state->report_error("connection", "send dropped " + std::to_string(count) + " bytes: not connected");
        return sent;
    });
    table.add("tcpClose", [state](const HostArgs&) -> JsValue {
        state->tcp_stop->store(true);
        state->tcp_write_slot->take();
        return {};
    });
}

}  // namespace vorn
