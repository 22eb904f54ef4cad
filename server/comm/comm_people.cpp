/*
 * Ties devices and connections to names. The people map is keyed by name and records the owning
 * device, while a client record holds the name its connection is bound to; presence works only
 * while the two spellings are equal. A claim or rename checks and changes the people map under one
 * hold of the people lock, saves it, and updates clients and pages after the release. The
 * functions called for that take the locks themselves, so they must be called with none of those
 * locks held.
 */
#include "server/comm/comm_people.hpp"

#include <unordered_set>

#include "server/comm/comm_calls.hpp"
#include "server/comm/comm_chat.hpp"
#include "server/comm/comm_presence.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace {

constexpr std::size_t NAME_MAX_CHARS = 24;

bool is_refused_in_name(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '<' || c == '>' || c == '"' || c == '\'' || c == '`' ||
           c == '\\';
}

// Returns a copy, so the clients lock is free again before a caller takes the people lock for
// is_taken_in.
std::unordered_set<std::string> online_names(CommState& comm) {
    std::unordered_set<std::string> names;
    std::lock_guard lock(comm.clients_mutex);
    for (auto& [id, client] : comm.clients)
        if (client.name) names.insert(*client.name);
    return names;
}

// Whether someone else holds the name: the same name but for case, another device, and seen within
// the hold time or with a page open now. People lock held.
bool is_taken_in(const PeopleMap& people, const std::string& name, const std::string& device,
                 const std::unordered_set<std::string>& online, std::int64_t now) {
    std::string key = lower_case_unicode(name);
    for (auto& [held, person] : people) {
        // A device never blocks itself, which lets it change just the letter case of its own name.
        if (person.device == device || lower_case_unicode(held) != key) continue;
        // Either condition holds the name: a person last seen 179 days ago keeps it with no page
        // open, and one last seen 200 days ago keeps it while a page is open.
        if (now - person.last_seen < COMM_NAME_HOLD_MS || online.count(held)) return true;
    }
    return false;
}

// The person whose device is this one, or nullptr. People lock held.
const std::string* name_of_device(const PeopleMap& people, const std::string& device) {
    for (auto& [name, person] : people)
        if (person.device == device) return &name;
    return nullptr;
}

Json named_reply(const std::string& name) { return Json{{"ok", true}, {"clientId", name}, {"name", name}}; }
Json error_reply(std::string_view text) { return Json{{"ok", false}, {"error", text}}; }

}  // namespace

// Collapses white space by remembering a gap and writing it only when another character follows. "
// Ann   Lee " becomes "Ann Lee": the leading gap is dropped because nothing is joined yet, and the
// trailing one is never written. The limit counts characters rather than UTF-8 bytes.
std::optional<std::string> normalize_comm_name(std::string_view text) {
    std::u32string joined;
    std::size_t count = 0;
    bool gap = false;
    for (char32_t c : utf8_to_chars(text)) {
        // Tested before the refused characters, so a control character that counts as white space
        // separates words instead of making the name invalid.
        if (is_unicode_white_space(c)) {
            gap = !joined.empty();
            continue;
        }
        if (gap) {
            joined += U' ';
            // The written space counts towards the limit as well; the check after the next
            // character covers both additions.
            ++count;
            gap = false;
        }
        if (is_refused_in_name(c)) return std::nullopt;
        joined += c;
        if (++count > NAME_MAX_CHARS) return std::nullopt;
    }
    if (joined.empty()) return std::nullopt;
    return chars_to_utf8(joined);
}

// The answer can be out of date once the lock is released, so code that goes on to take the name
// has to check again under its own hold.
bool is_comm_name_taken(CommState& comm, const std::string& name, const std::string& device) {
    auto online = online_names(comm);
    std::lock_guard lock(comm.people_mutex);
    return is_taken_in(comm.people, name, device, online, comm.clock.unix_ms());
}

namespace {

// How many people a claim of `name` leaves after dropping its stale holders. People lock held.
std::size_t people_after_drop(const PeopleMap& people, const std::string& name) {
    std::string key = lower_case_unicode(name);
    std::size_t same = 0;
    for (auto& [held, person] : people) same += lower_case_unicode(held) == key;
    // With 1000 people, a claim that replaces one stale holder leaves 999 and passes the limit; a
    // claim of a wholly new name leaves 1000 and is refused.
    return people.size() - same;
}

}  // namespace

void drop_people_named(PeopleMap& people, const std::string& name) {
    std::string key = lower_case_unicode(name);
    std::erase_if(people, [&](const auto& entry) { return lower_case_unicode(entry.first) == key; });
}

// A match by device wins over one by identity. Without a device match, the person with the same
// login is handed to this device, and the device recorded before no longer finds it.
std::optional<std::string> find_person_for_device(CommState& comm, const std::string& device,
                                                  const std::optional<std::string>& identity) {
    std::lock_guard lock(comm.people_mutex);
    const std::string* found = name_of_device(comm.people, device);
    if (!found && identity) {
        const Person* latest = nullptr;
        for (auto& [name, person] : comm.people) {
            if (person.login != identity) continue;
            // One login may have several people; the most recently seen is taken, and on a tie the
            // one met first stays.
            if (!latest || person.last_seen > latest->last_seen) {
                latest = &person;
                found = &name;
            }
        }
    }
    if (!found) return std::nullopt;
    Person& person = comm.people.at(*found);
    // Saves only on a real change: a new device, or a login that differs from the given identity.
    // A request without an identity leaves the stored login alone.
    if (person.device != device || (identity && person.login != identity)) {
        person.device = device;
        if (identity) person.login = identity;
        save_comm_people(comm, comm.people);
    }
    return *found;
}

std::optional<std::string> get_person_device(CommState& comm, const std::string& name) {
    std::lock_guard lock(comm.people_mutex);
    auto it = comm.people.find(name);
    if (it == comm.people.end()) return std::nullopt;
    return it->second.device;
}

void touch_person(CommState& comm, const std::string& name) {
    std::lock_guard lock(comm.people_mutex);
    auto it = comm.people.find(name);
    if (it == comm.people.end()) return;
    it->second.last_seen = comm.clock.unix_ms();
    save_comm_people(comm, comm.people);
}

// The name is set before the users list is built, so that list already shows the person online. If
// the connection has gone meanwhile, the sends to it do nothing, but the person is still marked as
// seen.
void bind_comm_connection(CommState& comm, const std::string& connection_id, const std::string& name) {
    {
        std::lock_guard lock(comm.clients_mutex);
        if (auto it = comm.clients.find(connection_id); it != comm.clients.end()) it->second.name = name;
    }
    touch_person(comm, name);
    comm_broadcast_users(comm);
    // A page that opens while a call to its person rings, rings too.
    std::vector<CommCall> ringing;
    {
        // Ringing calls are copied so that the calls lock is not held while sending, which takes
        // the clients lock.
        std::lock_guard lock(comm.calls_mutex);
        for (auto& call : comm.calls)
            if (call.callee == name && !call.answering_connection) ringing.push_back(call);
    }
    for (auto& call : ringing) {
        // The offer goes first, since the candidates belong to the connection it describes.
        send_to_comm_connection(comm, connection_id, build_comm_signal(call.caller, "offer", call.offer));
        for (auto& candidate : call.candidates)
            send_to_comm_connection(comm, connection_id, build_comm_signal(call.caller, "ice-candidate", candidate));
    }
}

// Only looks the name up, without binding the connection, though the lookup may move a person to
// this device and save that.
Json comm_hello(CommState& comm, const CommConnection& connection, const std::optional<std::string>& device) {
    std::optional<std::string> name;
    if (device) name = find_person_for_device(comm, *device, connection.identity);
    return Json{{"ok", true}, {"name", name ? Json(*name) : Json(nullptr)}};
}

Json comm_register(CommState& comm, const CommConnection& connection, const std::optional<std::string>& device) {
    std::optional<std::string> name;
    if (device) name = find_person_for_device(comm, *device, connection.identity);
    // A page without a name is known by its connection id and stays unbound until it claims one.
    if (!name) return Json{{"ok", true}, {"clientId", *connection.id}, {"name", nullptr}};
    bind_comm_connection(comm, *connection.id, *name);
    return named_reply(*name);
}

Json comm_claim(CommState& comm, const CommConnection& connection, const std::optional<std::string>& device,
                const std::string& requested) {
    if (!device || device->empty()) return error_reply("deviceId is required");
    // A device that already owns a person gets that name back, whatever it asked for; changing it
    // is left to comm_rename.
    if (auto owned = find_person_for_device(comm, *device, connection.identity)) {
        bind_comm_connection(comm, *connection.id, *owned);
        return named_reply(*owned);
    }
    auto name = normalize_comm_name(requested);
    if (!name) return error_reply("invalid");
    auto online = online_names(comm);
    std::string bound;
    {
        // The check and the insertion under one hold: of two devices claiming one free name at the
        // same moment, exactly one wins, and the other's claim can't remove the winner.
        std::lock_guard lock(comm.people_mutex);
        std::int64_t now = comm.clock.unix_ms();
        if (const std::string* owned = name_of_device(comm.people, *device)) {
            bound = *owned;  // another page of this device claimed meanwhile
        } else {
            if (is_taken_in(comm.people, *name, *device, online, now)) return error_reply("taken");
            if (people_after_drop(comm.people, *name) >= COMM_MAX_PEOPLE) return error_reply("too many people");
            // Any holder left at this point is stale. It must go before the insertion, because
            // emplace would leave an existing entry with the same spelling unchanged.
            drop_people_named(comm.people, *name);
            comm.people.emplace(*name, Person{*device, now, now, connection.identity});
            save_comm_people(comm, comm.people);
            bound = *name;
        }
    }
    // Called after the people lock is released, because touch_person takes it again.
    bind_comm_connection(comm, *connection.id, bound);
    return named_reply(bound);
}

Json comm_check_name(CommState& comm, const std::string& requested, const std::string& device) {
    auto name = normalize_comm_name(requested);
    if (!name) return Json{{"ok", true}, {"free", false}, {"invalid", true}};
    return Json{{"ok", true}, {"free", !is_comm_name_taken(comm, *name, device)}};
}

// Checks the cheap refusals first, then moves the person to the new key and carries the change
// through to clients, chat history and pages.
Json comm_rename(CommState& comm, const std::string& connection_id, const std::optional<std::string>& current,
                 const std::string& requested) {
    if (!current) return error_reply("Choose a name first");
    const std::string& old_name = *current;
    auto device = get_person_device(comm, old_name);
    if (!device) return error_reply("Choose a name first");
    auto name = normalize_comm_name(requested);
    if (!name) return error_reply("invalid");
    // An unchanged name succeeds here, without starting the rename pause and even during a call.
    if (*name == old_name) return Json{{"ok", true}, {"name", *name}};
    if (is_comm_name_taken(comm, *name, *device)) return error_reply("taken");
    {
        // A call stores its parties' names, and signals are sent by name, so after a rename they
        // would still go to the old one.
        std::lock_guard lock(comm.calls_mutex);
        if (is_name_in_call(comm.calls, old_name)) return error_reply("in a call");
    }
    {
        std::lock_guard lock(comm.rename_mutex);
        SteadyTime now = comm.clock.steady();
        auto it = comm.rename_times.find(*device);
        // The cast drops fractions: 59.9 seconds count as 59 and must wait, while 60 are enough.
        if (it != comm.rename_times.end() &&
            std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < COMM_RENAME_PAUSE)
            return error_reply("wait");
        // Refusals above do not start the pause; from here on the attempt counts, even if the
        // check below refuses it.
        comm.rename_times[*device] = now;
    }
    auto online = online_names(comm);
    {
        std::lock_guard lock(comm.people_mutex);
        auto it = comm.people.find(old_name);
        if (it == comm.people.end()) return error_reply("Choose a name first");
        // Checked again under this hold: a claim of the same name may have come in between.
        if (is_taken_in(comm.people, *name, *device, online, comm.clock.unix_ms())) return error_reply("taken");
        // The person is taken out before the drop: for "ann" to "Ann", drop_people_named would
        // otherwise erase the very person being renamed. Its last-seen time and login move along.
        Person person = std::move(it->second);
        comm.people.erase(it);
        drop_people_named(comm.people, *name);
        comm.people.emplace(*name, std::move(person));
        save_comm_people(comm, comm.people);
    }
    {
        // Must come before the users list is sent, or the renamed person would appear offline
        // there.
        std::lock_guard lock(comm.clients_mutex);
        for (auto& [id, client] : comm.clients)
            if (client.name == old_name) client.name = *name;
    }
    rename_in_chat_history(comm, old_name, *name);
    send_to_all_comm_connections(comm, Json{{"type", "commNameChanged"}, {"from", old_name}, {"to", *name}});
    comm_broadcast_users(comm);
    return Json{{"ok", true}, {"name", *name}};
}

}  // namespace vorn
