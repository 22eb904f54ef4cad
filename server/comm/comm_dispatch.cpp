/*
 * Turns one request from a page into one reply. Each request first registers its connection in
 * comm.clients, which holds the name and device bound to that page; the handlers then act for that
 * name and device instead of trusting what the request claims. Requests that name a device pass
 * through own_device_field or a comparison with the bound device, except the name check, which
 * only asks. comm_dispatch wraps it all and turns exceptions into an error reply.
 */
#include "server/comm/comm_dispatch.hpp"

#include <iostream>

#include "server/comm/comm_calls.hpp"
#include "server/comm/comm_chat.hpp"
#include "server/comm/comm_ice.hpp"
#include "server/comm/comm_people.hpp"
#include "server/comm/comm_presence.hpp"
#include "server/comm/comm_state.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace {

// The connection's client as the request starts: registered if new.
struct Caller {
    // A reference to the connection's own id, so a Caller must not outlive the connection. Name
    // and device are copies from the start of the request and don't show what a handler changes
    // meanwhile.
    const std::string& id;
    std::optional<std::string> name;
    std::optional<std::string> device;
};

Caller register_connection(CommState& comm, CommConnection& connection) {
    // Made once and reused by the connection's later requests; comm_disconnect finds the client by
    // it.
    if (!connection.id) connection.id = make_random_id();
    std::lock_guard lock(comm.clients_mutex);
    // try_emplace leaves an existing client alone, so its name and device survive, and the
    // outbound and hang_up links are set only for a new one.
    auto [it, added] = comm.clients.try_emplace(*connection.id);
    if (added) {
        it->second.sender = connection.outbound;
        it->second.hang_up = connection.hang_up;
    }
    return Caller{*connection.id, it->second.name, it->second.device};
}

// A page speaks for one device: the first device id it names in a hello, register or claim is
// its own, and a later request naming another one is refused as if it had none.
bool is_own_device(CommState& comm, const std::string& connection_id, const std::string& device) {
    // An empty id must not be bound, or the page could no longer name its real device.
    if (device.empty()) return false;
    std::lock_guard lock(comm.clients_mutex);
    auto it = comm.clients.find(connection_id);
    if (it == comm.clients.end()) return false;
    // The first id binds and then matches itself. After "d1", a request with "d1" gives true and
    // one with "d2" gives false, with the binding unchanged.
    if (!it->second.device) it->second.device = device;
    return *it->second.device == device;
}

// The device id of the request when it is the page's own, else nullopt.
std::optional<std::string> own_device_field(CommState& comm, const Caller& caller, const Json& request) {
    // Cut before it is bound or compared, so ids that differ only after the 80th character count
    // as the same device.
    auto device = get_string_field_truncated(request, "deviceId", COMM_DEVICE_ID_CHARS);
    if (!device || !is_own_device(comm, caller.id, *device)) return std::nullopt;
    return device;
}

Json push_subscribe(CommState& comm, const Caller& caller, const Json& request) {
    // Shared by the refusals below, so the reply doesn't tell a foreign device from a missing
    // field.
    static const Json refused = comm_error("deviceId, endpoint, and keys are required");
    auto device = get_string_field_truncated(request, "deviceId", COMM_DEVICE_ID_CHARS);
    const Json* endpoint = member(request, "endpoint");
    const Json* keys = member(request, "keys");
    if (!device || !endpoint || !endpoint->is_string() || !keys || !keys->is_object()) return refused;
    // Only the page's own device: a page can't take another device's notifications.
    if (caller.device != *device) return refused;
    // Where push isn't set up, the subscription is skipped and the page still gets ok.
    if (comm.push && !add_push_subscription(*comm.push, *device, endpoint->get<std::string>(), *keys)) return refused;
    return comm_ok();
}

Json push_unsubscribe(CommState& comm, const Caller& caller, const Json& request) {
    auto device = get_string_field_truncated(request, "deviceId", COMM_DEVICE_ID_CHARS);
    // Another page's device is left alone, yet the reply is ok either way.
    if (device && comm.push && caller.device == *device) remove_push_subscription(*comm.push, *device);
    return comm_ok();
}

Json signal(CommState& comm, const Caller& caller, const Json& request) {
    if (!caller.name) return comm_error("Choose a name first");
    // A missing "to" or signal type becomes an empty string, which comm_signal treats like any
    // unknown name or type.
    std::string to = get_string_field_truncated(request, "to", COMM_TO_CHARS).value_or("");
    const Json& type = member_or_null(request, "signalType");
    std::string signal_type = type.is_string() ? type.get<std::string>() : "";
    return comm_signal(comm, caller.id, *caller.name, to, signal_type, member_or_null(request, "payload"));
}

}  // namespace

std::optional<std::string> get_string_field_truncated(const Json& request, std::string_view key, std::size_t chars) {
    const Json* field = member(request, key);
    if (!field || !field->is_string()) return std::nullopt;
    return truncate_chars(field->get_ref<const std::string&>(), chars);
}

namespace {

Json dispatch(CommState& comm, CommConnection& connection, const Json& request) {
    // Comes before the type is looked at, so even a request of unknown type leaves its connection
    // registered.
    Caller caller = register_connection(comm, connection);
    const Json& type_field = member_or_null(request, "type");
    std::string type = type_field.is_string() ? type_field.get<std::string>() : "";
    auto name_field = [&] { return get_string_field_truncated(request, "name", COMM_NAME_FIELD_CHARS).value_or(""); };

    // The device is checked, and on first use bound, before the handler runs; a foreign one
    // reaches it as nullopt.
    if (type == "commHello") return comm_hello(comm, connection, own_device_field(comm, caller, request));
    if (type == "commRegister") return comm_register(comm, connection, own_device_field(comm, caller, request));
    if (type == "commClaim") return comm_claim(comm, connection, own_device_field(comm, caller, request), name_field());
    if (type == "commCheckName") {
        // Takes the device as sent and doesn't bind it, so asking about a name leaves the page
        // free to name its device later.
        auto device = get_string_field_truncated(request, "deviceId", COMM_DEVICE_ID_CHARS).value_or("");
        return comm_check_name(comm, name_field(), device);
    }
    if (type == "commVisible") {
        comm_set_visible(comm, caller.id, member_or_null(request, "visible"));
        return comm_ok();
    }
    if (type == "commRename") return comm_rename(comm, caller.id, caller.name, name_field());
    if (type == "commSignal") return signal(comm, caller, request);
    if (type == "commChatMessage") return comm_chat_message(comm, caller.name, request);
    if (type == "commGetChatHistory") return comm_chat_history(comm, caller.name);
    if (type == "commGetIceServers") return Json{{"ok", true}, {"iceServers", comm_ice_servers(comm, caller.name)}};
    if (type == "commGetVapidKey") {
        if (!comm.push) return comm_error("Notifications aren't available on this Vorn");
        return Json{{"ok", true}, {"key", push_public_key(*comm.push)}};
    }
    if (type == "commPushSubscribe") return push_subscribe(comm, caller, request);
    if (type == "commPushUnsubscribe") return push_unsubscribe(comm, caller, request);
    return comm_error("Unknown request type: " + type);
}

}  // namespace

Json comm_dispatch(CommState& comm, CommConnection& connection, const Json& request) {
    // A fault in one request must not end the socket, let alone the process.
    try {
        return dispatch(comm, connection, request);
    } catch (const std::exception& e) {
        // The details go to the server's log, while the page is told only "failed".
        std::cerr << "[comm] a request failed: " << e.what() << "\n";
        return comm_error("failed");
    }
}

}  // namespace vorn
