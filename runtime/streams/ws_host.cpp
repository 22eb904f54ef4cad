// The `__host` functions of driver WebSockets (wsOpen, wsSend, wsClose, wsPing, wsTerminate)
// and the delivery of their events into the prelude's `__vorn.wsEvent`.
#include <cmath>

#include "common/json_parse.hpp"
#include "runtime/host/host_module.hpp"
#include "runtime/streams/ws_client_task.hpp"

namespace vorn {

namespace {

// A list of texts; any other shape counts as an empty list.
std::vector<std::string> protocol_list(const std::string& text) {
    // The variant holds a Json only when parsing succeeded, so malformed text ends as an empty
    // list too.
    auto parsed = parse_json_guarded(text);
    auto* json = std::get_if<Json>(&parsed);
    std::vector<std::string> out;
    if (!json || !json->is_array()) return out;
    for (const auto& item : *json) {
        // One wrong item discards the whole list: ["a", 1] gives no protocols, not just "a".
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

// wsOpen creates a socket and returns its id. wsSend, wsClose and wsPing turn their arguments into
// a WsCommand for that id and return nothing; what happens next reaches the script as events
// through dispatch_ws().
void define_ws(HostTable& table, const HostStatePtr& state) {
    table.add("wsOpen", [state](const HostArgs& args) -> JsValue {
        WsTaskInput input{args.text(0), protocol_list(args.text(1)), args.text_pairs(2), args.boolean(3)};
        // The id is taken before the task starts because the event sink tags each message with it.
        std::uint32_t id = state->take_id();
        auto commands = std::make_shared<WsCommandChannel>();
        auto task = spawn_ws_client_task(state->io.get_executor(), std::move(input), commands,
                                         post_as<WsMsg>(state->sender, id));
        // dispatch_ws() drops messages whose id is not in this table, so the socket must be
        // entered before its first event is dispatched.
        state->ws.add(id, std::move(commands), std::move(task));
        return JsValue(id);
    });
    table.add("wsSend", [state](const HostArgs& args) -> JsValue {
        std::uint32_t id = args.u32(0);
        WsSendCommand send{args.u32(1), args.bytes(2), args.boolean(3)};
        state->ws.send(id, std::move(send));
        return {};
    });
    table.add("wsClose", [state](const HostArgs& args) -> JsValue {
        std::uint32_t id = args.u32(0);
        WsCloseCommand close;
        // Without a code the optional stays empty, which is different from sending code 0.
        if (auto code = args.optional_number(1)) {
            double whole = std::trunc(*code);
            // The fraction is cut off first, so 1000.9 becomes 1000 and 65535.5 still passes.
            // Written as a negation, the test also rejects NaN, which would make the cast below
            // undefined.
            if (!(whole >= 0 && whole <= 65535)) throw_range_error("wsClose: code must be a number from 0 to 65535");
            close.code = static_cast<std::uint16_t>(whole);
        }
        close.reason = args.text(2);
        state->ws.send(id, std::move(close));
        return {};
    });
    table.add("wsPing", [state](const HostArgs& args) -> JsValue {
        std::uint32_t id = args.u32(0);
        state->ws.send(id, WsPingCommand{args.bytes(1)});
        return {};
    });
    table.add("wsTerminate", [state](const HostArgs& args) -> JsValue {
        // Acts on the socket's table entry directly instead of sending a WsCloseCommand, so no
        // closing handshake is requested here.
        state->ws.close(args.u32(0));
        return {};
    });
}

void dispatch_ws(HostState& state, VornCalls& vorn, WsMsg& msg) {
    if (!state.ws.find(msg.id)) return;  // terminated, or already closed
    // Close is the last event of a socket, so its entry goes now, before the script hears of it.
    // msg owns the event's data, so the code below doesn't need the entry.
    if (std::holds_alternative<WsCloseEvent>(msg.event)) state.ws.forget(msg.id);

    // The id comes first, then the event's name, then its fields: an open event with protocol
    // "chat" on socket 7 becomes (7, "open", "chat").
    std::vector<JsValue> args{JsValue(msg.id)};
    if (auto* open = std::get_if<WsOpenEvent>(&msg.event)) {
        args.insert(args.end(), {JsValue("open"), JsValue(std::move(open->protocol))});
    } else if (auto* message = std::get_if<WsMessageEvent>(&msg.event)) {
        args.insert(args.end(), {JsValue("message"), JsValue(std::move(message->bytes)), JsValue(message->binary)});
    } else if (auto* sent = std::get_if<WsSentEvent>(&msg.event)) {
        // The last argument is undefined when the send succeeded, else the error text.
        args.insert(args.end(), {JsValue("sent"), JsValue(sent->seq),
                                 sent->error ? JsValue(std::move(*sent->error)) : JsValue::undefined()});
    } else if (auto* error = std::get_if<WsErrorEvent>(&msg.event)) {
        args.insert(args.end(), {JsValue("error"), JsValue(std::move(error->message))});
    } else if (auto* close = std::get_if<WsCloseEvent>(&msg.event)) {
        args.insert(args.end(), {JsValue("close"), JsValue(std::uint32_t{close->code}), JsValue(std::move(close->reason))});
    }
    vorn.deliver("wsEvent", "websocket", std::move(args));
}

}  // namespace vorn
