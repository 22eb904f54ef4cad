// People and names: the name rule, when a name is taken, how a device is recognised (by its id, or
// by the session identity that claimed the name when the owner moves to a new browser), binding a
// connection to a name, and the name requests.
#pragma once

#include <optional>
#include <string>

#include "server/comm/comm_state.hpp"

namespace vorn {

// A person not seen for this long, with no page open, no longer holds its name (180 days).
inline constexpr std::int64_t COMM_NAME_HOLD_MS = 15552000000;
// Claims create at most this many people ("too many people" beyond): far more than a household
// has, and well below the 10,000 members the store reader takes, so "comm_people.json" always
// reads back.
inline constexpr std::size_t COMM_MAX_PEOPLE = 1000;
// A device renames its person at most once a minute.
inline constexpr std::chrono::seconds COMM_RENAME_PAUSE{60};

// The valid name made from a text: white space collapsed, 1 to 24 characters, no control
// characters and none of < > " ' ` \.
std::optional<std::string> normalize_comm_name(std::string_view text);

bool is_comm_name_taken(CommState& comm, const std::string& name, const std::string& device);
// Removes every person whose name is the same as `name` but for letter case. People lock held.
void drop_people_named(PeopleMap& people, const std::string& name);
// The name this device owns, or the one it takes over through the session identity (then saved).
std::optional<std::string> find_person_for_device(CommState& comm, const std::string& device,
                                                  const std::optional<std::string>& identity);
std::optional<std::string> get_person_device(CommState& comm, const std::string& name);
void touch_person(CommState& comm, const std::string& name);
// Binds the connection, tells every page the users list and replays the calls ringing for the name.
void bind_comm_connection(CommState& comm, const std::string& connection_id, const std::string& name);

// The name requests; each returns the whole reply.
Json comm_hello(CommState& comm, const CommConnection& connection, const std::optional<std::string>& device);
Json comm_register(CommState& comm, const CommConnection& connection, const std::optional<std::string>& device);
Json comm_claim(CommState& comm, const CommConnection& connection, const std::optional<std::string>& device,
                const std::string& requested);
Json comm_check_name(CommState& comm, const std::string& requested, const std::string& device);
Json comm_rename(CommState& comm, const std::string& connection_id, const std::optional<std::string>& current,
                 const std::string& requested);

}  // namespace vorn
