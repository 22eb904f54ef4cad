/*
 * Answers who is online or visible and queues JSON texts for pages. A message is turned into text
 * once, then queued under the clients lock for the connections that match by id, by name or by
 * having a name. Queuing goes through one function that enforces the limits, so a page too far
 * behind is disconnected. Push goes by the person's device instead and needs no open page.
 */
#include "server/comm/comm_presence.hpp"

#include <algorithm>

#include "server/comm/comm_people.hpp"
#include "server/push/push_delivery.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace {

// The clients lock must be held. The text itself counts towards the byte limit: with 4,194,000
// bytes waiting, 304 more fit and 305 hang up. A single text above 4 MiB does so even on an empty
// queue.
void queue_text(CommClient& client, const std::string& text) {
    if (!client.sender) return;
    if (client.sender->size() >= COMM_OUTBOUND_LIMIT || client.sender->bytes() + text.size() > COMM_OUTBOUND_BYTES) {
        // Dropping the text would lose a call's answer or candidate unseen; the page reconnects instead.
        client.sender->close();
        if (client.hang_up) client.hang_up();
        return;
    }
    client.sender->push(text);
}

}  // namespace

bool is_comm_name_online(CommState& comm, const std::string& name) {
    std::lock_guard lock(comm.clients_mutex);
    return std::any_of(comm.clients.begin(), comm.clients.end(),
                       [&](const auto& entry) { return entry.second.name == name; });
}

// One visible page is enough, even if the person's other pages are hidden.
bool is_comm_name_visible(CommState& comm, const std::string& name) {
    std::lock_guard lock(comm.clients_mutex);
    return std::any_of(comm.clients.begin(), comm.clients.end(),
                       [&](const auto& entry) { return entry.second.name == name && entry.second.visible; });
}

// Copies the people first, so the people lock is released before is_comm_name_online takes the
// clients lock for each name.
Json build_comm_users(CommState& comm) {
    struct Seen {
        std::string name;
        std::string key;
        std::int64_t last_seen;
    };
    std::vector<Seen> people;
    {
        std::lock_guard lock(comm.people_mutex);
        for (auto& [name, person] : comm.people) people.push_back({name, {}, person.last_seen});
    }
    for (auto& p : people) p.key = lower_case_unicode(p.name);
    // Sorted by the lower-case key, so "bob" comes after "Ann" and before "Carl"; equal keys keep
    // the map's order.
    std::stable_sort(people.begin(), people.end(), [](const Seen& a, const Seen& b) { return a.key < b.key; });
    Json users = Json::array();
    for (auto& p : people) {
        users.push_back(Json{{"clientId", p.name}, {"displayName", p.name}, {"online", is_comm_name_online(comm, p.name)},
                             {"lastSeen", p.last_seen}});
    }
    return Json{{"type", "commUsers"}, {"users", std::move(users)}};
}

void comm_broadcast_users(CommState& comm) {
    // Built before locking, because build_comm_users takes the clients lock itself.
    std::string text = to_compact(build_comm_users(comm));
    std::lock_guard lock(comm.clients_mutex);
    for (auto& [id, client] : comm.clients) queue_text(client, text);
}

void send_to_comm_connection(CommState& comm, const std::string& connection_id, const Json& message) {
    std::string text = to_compact(message);
    std::lock_guard lock(comm.clients_mutex);
    if (auto it = comm.clients.find(connection_id); it != comm.clients.end()) queue_text(it->second, text);
}

// With no skip_connection, no id equals the empty optional, so every page bound to the name gets
// the message.
void send_to_comm_name(CommState& comm, const std::string& name, const Json& message,
                       const std::optional<std::string>& skip_connection) {
    std::string text = to_compact(message);
    std::lock_guard lock(comm.clients_mutex);
    for (auto& [id, client] : comm.clients)
        if (client.name == name && id != skip_connection) queue_text(client, text);
}

// Connections that have no name yet are left out, unlike in comm_broadcast_users.
void send_to_all_comm_connections(CommState& comm, const Json& message) {
    std::string text = to_compact(message);
    std::lock_guard lock(comm.clients_mutex);
    for (auto& [id, client] : comm.clients)
        if (client.name) queue_text(client, text);
}

void notify_push_person(CommState& comm, const std::string& name, const std::string& title, const std::string& body,
                        const std::string& kind) {
    if (!comm.push) return;
    auto device = get_person_device(comm, name);
    if (!device) return;
    // "from" carries the title as given, which for a call is the phone sign and the caller's name.
    notify_push_device(comm.push, *device, title, body, Json{{"type", kind}, {"from", title}});
}

void comm_set_visible(CommState& comm, const std::string& connection_id, const Json& visible) {
    std::lock_guard lock(comm.clients_mutex);
    if (auto it = comm.clients.find(connection_id); it != comm.clients.end())
        it->second.visible = visible.is_boolean() ? visible.get<bool>() : true;
}

}  // namespace vorn
