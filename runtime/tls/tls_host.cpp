// The `__host` functions of tls sockets (tlsOpen, tlsWrite, tlsEnd, tlsDestroy) and the delivery
// of their events into the prelude's `__vorn.tlsEvent`.
#include <cmath>

#include "runtime/host/host_module.hpp"
#include "runtime/tls/tls_socket.hpp"

namespace vorn {

void define_tls(HostTable& table, const HostStatePtr& state) {
    table.add("tlsOpen", [state](const HostArgs& args) -> JsValue {
        TlsSocketTarget target;
        target.host = args.text(0);
        target.port = args.port(1);
        target.verify = args.boolean(2);
        target.server_name = args.optional_text(3);
        // The id is taken before the task starts because `post_as` ties it to the events the task
        // posts, and `dispatch_tls` finds the socket again by it.
        std::uint32_t id = state->take_id();
        auto commands = std::make_shared<TlsCommandChannel>();
        auto task = start_tls_socket_task(state->io, std::move(target), commands, post_as<TlsMsg>(state->sender, id));
        // The table keeps the sending end of the channel while the task reads from the other. The
        // entry has to exist before the first event is dispatched, since `dispatch_tls` drops
        // events whose id it cannot find.
        state->tls.add(id, std::move(commands), std::move(task));
        return JsValue(id);
    });
    table.add("tlsWrite", [state](const HostArgs& args) -> JsValue {
        std::uint32_t id = args.u32(0);
        // The sequence number is chosen by the caller and comes back in the "written" event, which
        // pairs each outcome with its write.
        TlsWrite write{args.u32(1), args.bytes(2)};
        state->tls.send(id, std::move(write));
        return {};
    });
    table.add("tlsEnd", [state](const HostArgs& args) -> JsValue {
        state->tls.send(args.u32(0), TlsEndCommand{});
        return {};
    });
    table.add("tlsDestroy", [state](const HostArgs& args) -> JsValue {
        state->tls.close(args.u32(0));
        return {};
    });
}

void dispatch_tls(HostState& state, VornCalls& vorn, TlsMsg& msg) {
    if (!state.tls.find(msg.id)) return;  // destroyed, or already closed
    // Close is the last event, so the entry goes before delivery. The event itself lives in `msg`
    // and is still complete below.
    if (msg.event.is_close()) state.tls.forget(msg.id);

    // The arguments are the id, the event name, then the payload. A successful write 7 on socket 3
    // arrives as 3, "written", 7, undefined.
    std::vector<JsValue> args{JsValue(msg.id)};
    auto& event = msg.event.value;
    if (std::holds_alternative<TlsSecureConnect>(event)) {
        args.push_back(JsValue("secureConnect"));
    } else if (auto* data = std::get_if<TlsData>(&event)) {
        args.insert(args.end(), {JsValue("data"), JsValue(std::move(data->bytes))});
    } else if (std::holds_alternative<TlsEnd>(event)) {
        args.push_back(JsValue("end"));
    } else if (auto* written = std::get_if<TlsWritten>(&event)) {
        args.insert(args.end(), {JsValue("written"), JsValue(written->seq),
                                 written->error ? JsValue(std::move(*written->error)) : JsValue::undefined()});
    } else if (auto* error = std::get_if<TlsError>(&event)) {
        args.insert(args.end(), {JsValue("error"), JsValue(std::move(error->message))});
    } else if (auto* close = std::get_if<TlsClose>(&event)) {
        args.insert(args.end(), {JsValue("close"), JsValue(close->had_error)});
    }
    vorn.deliver("tlsEvent", "tls", std::move(args));
}

}  // namespace vorn
