// The intercom's state, its files and ids.
#include "server/comm/comm_state.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <random>

#include "common/env_path.hpp"
#include "common/json_limits.hpp"
#include "common/json_parse.hpp"
#include "common/store_file.hpp"
#include "common/utf8.hpp"
#include "server/comm/comm_ice.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace fs = std::filesystem;

// Loading fills a CommState from three files: settings, chat and people. A file that can't be used
// leaves its part empty instead of stopping the load. Saving goes the other way: each save
// rewrites its whole file from the list the caller hands in, and a failed write is ignored. Time
// comes through a clock that is passed in, with a steady reading for durations and a wall-clock
// one for timestamps.
CommClock CommClock::system() {
    return CommClock{[] { return std::chrono::steady_clock::now(); }, [] { return get_now_unix_ms(); }};
}

CommPaths CommPaths::in_folder(const fs::path& folder) {
    CommPaths paths{folder / "comm_people.json", folder / "comm_chat.json", folder / "comm.json", folder / "comm_files"};
    return paths;
}

fs::path resolve_comm_data_path(const std::string& file_name) {
    // Only the folder of the config path is used: with VORN_CONFIG set to "/srv/vorn/config.json",
    // "comm_chat.json" becomes "/srv/vorn/comm_chat.json". The default has no folder, so the files
    // are then relative to the working folder.
    return path_from_env("VORN_CONFIG", "config.json").parent_path() / file_name;
}

namespace {

std::optional<CommSettings> load_settings(const fs::path& path) {
    // The administrator's file: never written here, so an unusable one is left where it is.
    StoreRead file = read_store_file(path);
    if (file.state != StoreRead::State::Read) return std::nullopt;
    auto parsed = parse_json_guarded(file.bytes, STORE_JSON_LIMITS);
    if (auto* value = std::get_if<Json>(&parsed)) return parse_comm_settings(*value);
    return std::nullopt;
}

std::vector<Json> load_chat(const fs::path& path) {
    std::vector<Json> chat;
    load_json_store(path, [&chat](Json& value) -> std::optional<std::string> {
        if (!value.is_array()) return "the chat history is not a JSON array";
        for (auto& item : value) {
            // A null entry is kept as a bare message that holds only its type.
            if (item.is_null()) item = Json{{"type", "commChatMessage"}};
            // Numbers, texts and lists are no messages: they are left out.
            if (!item.is_object()) continue;
            auto type = item.find("type");
            if (type == item.end() || type->is_null()) item["type"] = "commChatMessage";
            chat.push_back(std::move(item));
        }
        return std::nullopt;
    });
    return chat;
}

// Unsigned numbers also count as integers in this JSON library, so they need their own range test:
// 9223372036854775807 passes, while one more is refused because it would not fit the signed field.
// Fractions fail both tests.
bool is_int64(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return true;
    return value.is_number_unsigned() && value.get<std::uint64_t>() <= std::uint64_t(INT64_MAX);
}

std::optional<Person> person_from_json(const Json& record) {
    const Json* device = member(record, "device");
    const Json* since = member(record, "since");
    const Json* last_seen = member(record, "lastSeen");
    if (!device || !device->is_string() || !since || !is_int64(*since) || !last_seen || !is_int64(*last_seen))
        return std::nullopt;
    Person person{device->get<std::string>(), since->get<std::int64_t>(), last_seen->get<std::int64_t>(), std::nullopt};
    // "login" is optional: when it is missing or not a string, the person is loaded without it.
    if (const Json* login = member(record, "login"); login && login->is_string()) person.login = login->get<std::string>();
    return person;
}

PeopleMap load_people(const fs::path& path) {
    PeopleMap people;
    load_json_store(path, [&people](Json& value) -> std::optional<std::string> {
        if (!value.is_object()) return "the people file is not a JSON object";
        // Filled on the side and moved over only when every record is good, so one bad record
        // never leaves a half-read list behind.
        PeopleMap read;
        for (auto& [name, record] : value.items()) {
            auto person = person_from_json(record);
            if (!person) return "the person \"" + name + "\" lacks \"device\", \"since\" or \"lastSeen\"";
            read.emplace(name, std::move(*person));
        }
        people = std::move(read);
        return std::nullopt;
    });
    return people;
}

}  // namespace

std::shared_ptr<CommState> comm_state_load(std::shared_ptr<PushState> push) {
    CommPaths paths{resolve_comm_data_path("comm_people.json"), resolve_comm_data_path("comm_chat.json"),
                    resolve_comm_data_path("comm.json"), {}};
    // Attachments live beside the chat file that refers to them.
    paths.files = paths.chat.has_parent_path() ? paths.chat.parent_path() / "comm_files" : fs::path("comm_files");
    return comm_state_load(paths, std::move(push), CommClock::system());
}

// Nobody else holds the new state until it is returned, so it is filled without taking any lock.
std::shared_ptr<CommState> comm_state_load(const CommPaths& paths, std::shared_ptr<PushState> push, CommClock clock) {
    auto comm = std::make_shared<CommState>();
    comm->paths = paths;
    comm->settings = load_settings(paths.settings);
    comm->chat = load_chat(paths.chat);
    comm->people = load_people(paths.people);
    comm->clock = std::move(clock);
    comm->push = std::move(push);
    return comm;
}

void save_comm_people(const CommState& comm, const PeopleMap& people) {
    Json file = Json::object();
    for (auto& [name, person] : people) {
        Json record = {{"device", person.device}, {"since", person.since}, {"lastSeen", person.last_seen}};
        // Written only when set; person_from_json reads a missing one back as nullopt.
        if (person.login) record["login"] = *person.login;
        file[name] = std::move(record);
    }
    (void)write_file_atomic(comm.paths.people, to_pretty(file));
}

void save_comm_chat(const CommState& comm, const std::vector<Json>& chat) {
    // The array is put together by hand, so the messages needn't be copied into one big JSON value
    // first. An empty history gives "[]", which load_chat accepts.
    std::string text = "[";
    for (std::size_t i = 0; i < chat.size(); ++i) {
        if (i) text += ',';
        text += to_compact(chat[i]);
    }
    text += ']';
    (void)write_file_atomic(comm.paths.chat, text);
}

std::string make_random_id() {
    unsigned char bytes[16];
    // RAND_bytes returns 1 only on success; otherwise the bytes are filled one by one from the
    // system's random device, keeping the low eight bits of each draw.
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::random_device os_random;
        for (auto& b : bytes) b = static_cast<unsigned char>(os_random());
    }
    // These two lines set the version and variant bits of a version-4 UUID: byte 6 turns from 0xFF
    // into 0x4F, and byte 8 from 0xFF into 0xBF. The other 122 bits stay random.
    bytes[6] = (bytes[6] & 0x0F) | 0x40;
    bytes[8] = (bytes[8] & 0x3F) | 0x80;
    std::string hex = hex_lower(std::span<const unsigned char>(bytes, sizeof bytes));
    // Cuts the 32 digits into 8-4-4-4-12, which makes the 36 characters that is_comm_file_id
    // accepts. A change to this layout or to the letter case would make new attachments
    // unreadable.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::int64_t get_now_unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace vorn
