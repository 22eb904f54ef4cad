// The `__host` functions of the node-coap-client module (coapRequest, coapCancel, coapReset), the
// session map they keep, and the delivery of responses into `__vorn.coapEvent`.
#include "runtime/coap/coap_session.hpp"
#include "runtime/host/host_module.hpp"

namespace vorn {

namespace {

std::vector<std::string> text_list(const HostArgs& options, const std::string& field) {
    const JsValue& value = options.at(field);
    if (value.kind() != JsValue::Kind::Array) throw_type_error("coapRequest: options." + field + " must be an array");
    std::vector<std::string> out;
    for (const auto& item : value.items()) {
        if (item.kind() != JsValue::Kind::String)
            throw_type_error("coapRequest: options." + field + " must hold strings (got " + item.type_name() + ")");
        out.push_back(item.as_string());
    }
    return out;
}

CoapSessionEntry& find_or_start_session(const HostStatePtr& state, const CoapSessionKey& key) {
    auto it = state->coap_sessions.find(key);
    if (it != state->coap_sessions.end() && !it->second->finished()) return *it->second;
    auto commands = std::make_shared<CoapCommandChannel>();
    HostSender sender = state->sender;
    auto post = [sender](std::uint32_t id, CoapEvent event) { sender.send(CoapMsg{id, std::move(event)}); };
    auto on_fault = [sender, key](std::string message) { sender.send(CoapSessionFailedMsg{key, std::move(message)}); };
    CoapPeer peer{key.host, key.port, key.identity, key.key};
    auto session = spawn_coap_session(state->io.get_executor(), std::move(peer), commands, std::move(post), std::move(on_fault));
    auto entry = std::make_shared<CoapSessionEntry>(std::move(commands), std::move(session));
    state->coap_sessions[key] = entry;
    return *entry;
}

void deliver_failure(HostState& state, VornCalls& vorn, std::uint32_t id, const std::string& message) {
    state.coap_requests.erase(id);
    vorn.deliver("coapEvent", "node-coap-client", {JsValue(id), JsValue(message)});
}

}  // namespace

void define_coap(HostTable& table, const HostStatePtr& state) {
    table.add("coapRequest", [state](const HostArgs& args) -> JsValue {
        HostArgs options = args.object(0);
        CoapSessionKey key;
        key.host = options.text("host");
        key.port = options.port("port");
        key.identity = options.text("identity");
        key.key = options.text("key");
        CoapRequestCommand request;
        std::uint32_t method = options.u32("method");
        if (method > 255) throw_range_error("coapRequest: options.method must be from 0 to 255");
        request.method = static_cast<std::uint8_t>(method);
        request.path = text_list(options, "path");
        request.query = text_list(options, "query");
        request.payload = options.optional_bytes("payload");
        request.observe = options.boolean("observe");

        request.id = state->take_id();
        auto& session = find_or_start_session(state, key);
        session.send(request);
        state->coap_requests[request.id] = key;
        return JsValue(request.id);
    });
    table.add("coapCancel", [state](const HostArgs& args) -> JsValue {
        std::uint32_t id = args.u32(0);
        auto it = state->coap_requests.find(id);
        if (it == state->coap_requests.end()) return {};
        auto key = it->second;
        state->coap_requests.erase(it);
        if (auto session = state->coap_sessions.find(key); session != state->coap_sessions.end())
            session->second->send(CoapCancelCommand{id});
        return {};
    });
    table.add("coapReset", [state](const HostArgs& args) -> JsValue {
        auto host = args.optional_text(0);
        std::vector<std::shared_ptr<CoapSessionEntry>> ended;
        for (auto it = state->coap_sessions.begin(); it != state->coap_sessions.end();) {
            if (host && it->first.host != *host) {
                ++it;
                continue;
            }
            ended.push_back(std::move(it->second));
            it = state->coap_sessions.erase(it);
        }
        std::erase_if(state->coap_requests, [&](const auto& item) { return !host || item.second.host == *host; });
        for (auto& session : ended) session->abort();
        return {};
    });
}

void dispatch_coap(HostState& state, VornCalls& vorn, CoapMsg& msg) {
    auto it = state.coap_requests.find(msg.id);
    if (it == state.coap_requests.end()) return;
    if (auto* failure = std::get_if<CoapFailure>(&msg.event)) return deliver_failure(state, vorn, msg.id, failure->message);
    auto& response = std::get<CoapResponse>(msg.event);
    if (!response.more) state.coap_requests.erase(it);
    vorn.deliver("coapEvent", "node-coap-client",
                 {JsValue(msg.id), JsValue::undefined(), JsValue(std::uint32_t{response.code}),
                  response.format ? JsValue(*response.format) : JsValue::undefined(), JsValue(std::move(response.payload)),
                  JsValue(response.more)});
}

void dispatch_coap_session_failed(HostState& state, VornCalls& vorn, CoapSessionFailedMsg& msg) {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, key] : state.coap_requests)
        if (key == msg.key) ids.push_back(id);
    for (auto id : ids) deliver_failure(state, vorn, id, msg.message);
    state.report_error("node-coap-client", msg.message);
}

}  // namespace vorn
