// The `__host` functions of dgram sockets (udpOpen, udpBind, udpSend, udpSetBroadcast, udpClose)
// and the delivery of their events into the prelude's `__vorn.udpEvent`.
#include "runtime/host/host_module.hpp"
#include "runtime/udp/udp_socket_task.hpp"

namespace vorn {

namespace {

// One entry of the UDP map: the only sender of the socket's command channel and its task.
class UdpSocketObject final : public HostObject {
public:
    UdpSocketObject(std::shared_ptr<UdpCommandChannel> commands, std::shared_ptr<UdpSocketTask> task)
        : commands_(std::move(commands)), task_(std::move(task)) {}
    ~UdpSocketObject() override { commands_->close(); }
    void abort() override { task_->abort(); }
    bool finished() const override { return task_->finished(); }
    void send(UdpCommand command) { commands_->push(std::move(command)); }

private:
    std::shared_ptr<UdpCommandChannel> commands_;
    std::shared_ptr<UdpSocketTask> task_;
};

// Commands for an id that is gone, or whose task has ended, are dropped without a word.
void send_udp_command(HostState& state, std::uint32_t id, UdpCommand command) {
    auto it = state.udp.find(id);
    if (it == state.udp.end()) return;
    static_cast<UdpSocketObject&>(*it->second).send(std::move(command));
}

}  // namespace

void define_udp(HostTable& table, const HostStatePtr& state) {
    table.add("udpOpen", [state](const HostArgs&) -> JsValue {
        std::uint32_t id = state->take_id();
        auto commands = std::make_shared<UdpCommandChannel>();
        HostSender sender = state->sender;
        auto task = start_udp_socket_task(state->io, commands,
                                          [sender, id](UdpEvent event) { sender.send(UdpMsg{id, std::move(event)}); });
        state->udp[id] = std::make_shared<UdpSocketObject>(std::move(commands), std::move(task));
        return JsValue(id);
    });
    table.add("udpBind", [state](const HostArgs& args) -> JsValue {
        std::uint32_t id = args.u32(0);
        UdpBind bind{args.port(1), args.text(2)};
        send_udp_command(*state, id, std::move(bind));
        return {};
    });
    table.add("udpSend", [state](const HostArgs& args) -> JsValue {
        std::uint32_t id = args.u32(0);
        UdpSend send{args.u32(1), args.bytes(2), args.port(3), args.text(4)};
        send_udp_command(*state, id, std::move(send));
        return {};
    });
    table.add("udpSetBroadcast", [state](const HostArgs& args) -> JsValue {
        std::uint32_t id = args.u32(0);
        send_udp_command(*state, id, UdpSetBroadcast{args.boolean(1)});
        return {};
    });
    table.add("udpClose", [state](const HostArgs& args) -> JsValue {
        auto it = state->udp.find(args.u32(0));
        if (it == state->udp.end()) return {};
        auto socket = std::move(it->second);
        state->udp.erase(it);
        socket->abort();
        return {};
    });
}

void dispatch_udp(HostState& state, VornCalls& vorn, UdpMsg& msg) {
    auto it = state.udp.find(msg.id);
    if (it == state.udp.end()) return;  // closed
    if (msg.event.is_error() && it->second->finished()) state.udp.erase(it);

    std::vector<JsValue> args{JsValue(msg.id)};
    if (auto* listening = std::get_if<UdpListening>(&msg.event.value)) {
        args.insert(args.end(), {JsValue("listening"), JsValue(std::move(listening->address)),
                                 JsValue(std::uint32_t{listening->port})});
    } else if (auto* message = std::get_if<UdpMessage>(&msg.event.value)) {
        args.insert(args.end(), {JsValue("message"), JsValue(std::move(message->address)),
                                 JsValue(std::uint32_t{message->port}), JsValue(std::move(message->bytes))});
    } else if (auto* sent = std::get_if<UdpSent>(&msg.event.value)) {
        args.insert(args.end(), {JsValue("sent"), JsValue(sent->seq),
                                 sent->error ? JsValue(std::move(*sent->error)) : JsValue::undefined()});
    } else if (auto* error = std::get_if<UdpError>(&msg.event.value)) {
        args.insert(args.end(), {JsValue("error"), JsValue(std::move(error->message))});
    }
    vorn.deliver("udpEvent", "dgram", std::move(args));
}

}  // namespace vorn
