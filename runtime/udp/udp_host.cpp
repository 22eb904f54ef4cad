// The `__host` functions of dgram sockets (udpOpen, udpBind, udpSend, udpSetBroadcast, udpClose)
// and the delivery of their events into the prelude's `__vorn.udpEvent`.
#include "runtime/host/host_module.hpp"
#include "runtime/udp/udp_socket_task.hpp"

namespace vorn {

// The functions after udpOpen only queue a command or close the socket; they return nothing, and
// outcomes arrive later as events through `dispatch_udp`. Each function holds its own copy of
// `state`.
void define_udp(HostTable& table, const HostStatePtr& state) {
    table.add("udpOpen", [state](const HostArgs&) -> JsValue {
        std::uint32_t id = state->take_id();
        auto commands = std::make_shared<UdpCommandChannel>();
        auto task = start_udp_socket_task(state->io, commands, post_as<UdpMsg>(state->sender, id));
        // Registered under the same id that the task's events carry, because `dispatch_udp`
        // ignores events for an id the table does not hold.
        state->udp.add(id, std::move(commands), std::move(task));
        return JsValue(id);
    });
    table.add("udpBind", [state](const HostArgs& args) -> JsValue {
        std::uint32_t id = args.u32(0);
        UdpBind bind{args.port(1), args.text(2)};
        state->udp.send(id, std::move(bind));
        return {};
    });
    table.add("udpSend", [state](const HostArgs& args) -> JsValue {
        std::uint32_t id = args.u32(0);
        // The order of the arguments follows the fields of `UdpSend`: sequence number, bytes,
        // port, address. The number returns in the "sent" event and pairs the outcome with this
        // call.
        UdpSend send{args.u32(1), args.bytes(2), args.port(3), args.text(4)};
        state->udp.send(id, std::move(send));
        return {};
    });
    table.add("udpSetBroadcast", [state](const HostArgs& args) -> JsValue {
        std::uint32_t id = args.u32(0);
        // Valid before the bind too: the task remembers the flag and applies it once the socket is
        // bound.
        state->udp.send(id, UdpSetBroadcast{args.boolean(1)});
        return {};
    });
    table.add("udpClose", [state](const HostArgs& args) -> JsValue {
        state->udp.close(args.u32(0));
        return {};
    });
}

void dispatch_udp(HostState& state, VornCalls& vorn, UdpMsg& msg) {
    auto* socket = state.udp.find(msg.id);
    if (!socket) return;  // closed
    // An error does not always end the socket. A failed bind ends the task's commands before it
    // posts its error, and the entry is dropped here. A "recvmsg" error or a second bind comes
    // from a task still running, so its entry stays. `socket` is not used again after this line.
    if (msg.event.is_error() && socket->finished()) state.udp.forget(msg.id);

    std::vector<JsValue> args{JsValue(msg.id)};
    if (auto* listening = std::get_if<UdpListening>(&msg.event.value)) {
        args.insert(args.end(), {JsValue("listening"), JsValue(std::move(listening->address)),
                                 JsValue(std::uint32_t{listening->port})});
    } else if (auto* message = std::get_if<UdpMessage>(&msg.event.value)) {
        args.insert(args.end(), {JsValue("message"), JsValue(std::move(message->address)),
                                 JsValue(std::uint32_t{message->port}), JsValue(std::move(message->bytes))});
    } else if (auto* sent = std::get_if<UdpSent>(&msg.event.value)) {
        // The last argument is undefined on success, so the argument count is the same for both
        // outcomes.
        args.insert(args.end(), {JsValue("sent"), JsValue(sent->seq),
                                 sent->error ? JsValue(std::move(*sent->error)) : JsValue::undefined()});
    } else if (auto* error = std::get_if<UdpError>(&msg.event.value)) {
        args.insert(args.end(), {JsValue("error"), JsValue(std::move(error->message))});
    }
    vorn.deliver("udpEvent", "dgram", std::move(args));
}

}  // namespace vorn
