// The intercom: named pages, presence, chat, signalling. All of its live state sits in one CommState,
// made once at start; the operations on it live in the other headers of this folder.
//
// Lock order: the calls lock may be held while the people lock is taken, never the other way round;
// every other lock is taken alone. No lock is held while a text is queued for a page, a call log
// entry is written or a push is started.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async_queue.hpp"
#include "common/json.hpp"
#include "server/push/push_state.hpp"

namespace vorn {

using SteadyTime = std::chrono::steady_clock::time_point;

// Time as the intercom sees it; tests replace it.
struct CommClock {
    std::function<SteadyTime()> steady;         // ring times and rename waits
    std::function<std::int64_t()> unix_ms;      // "since", "lastSeen", "timestamp", TURN expiry

    static CommClock system();
};

// "comm.json": the TURN server the administrator runs. The secret never leaves the server.
struct TurnServer {
    std::vector<std::string> urls;
    std::string secret;
};
struct CommSettings {
    std::optional<TurnServer> turn;
};

// One "/ws" connection that has made a comm request.
struct CommClient {
    std::optional<std::string> name;                    // the person it is bound to
    std::shared_ptr<AsyncQueue<std::string>> sender;    // texts for the page
    std::function<void()> hang_up;                      // closes the page's socket; any thread
    bool visible = true;
    // The device id the page gave first (hello, register or claim); later requests may not name another.
    std::optional<std::string> device;
};

// A name owned by one device ("comm_people.json"; the name is the map's key).
struct Person {
    std::string device;
    std::int64_t since = 0;
    std::int64_t last_seen = 0;
    std::optional<std::string> login;  // comm identity of the session that claimed or was last recognised
};

// A call that rings or is in progress.
struct CommCall {
    std::string caller;
    std::string caller_connection;
    std::string callee;
    Json offer;
    std::vector<Json> candidates;  // the caller's ICE candidates before any answer
    std::optional<std::string> answering_connection;
    bool video = false;
    SteadyTime started;
    SteadyTime last_ring;
    std::optional<SteadyTime> answered_at;
};

// Where the intercom's files lie.
struct CommPaths {
    std::filesystem::path people;    // "comm_people.json"
    std::filesystem::path chat;      // "comm_chat.json"
    std::filesystem::path settings;  // "comm.json"
    std::filesystem::path files;     // "comm_files"

    // The intercom's files in one folder ("" is the working folder).
    static CommPaths in_folder(const std::filesystem::path& folder);
};

using PeopleMap = std::unordered_map<std::string, Person>;

struct CommState {
    CommPaths paths;
    std::optional<CommSettings> settings;
    CommClock clock;
    std::shared_ptr<PushState> push;  // absent: every push does nothing

    std::mutex clients_mutex;
    std::unordered_map<std::string, CommClient> clients;  // by connection id
    std::mutex people_mutex;
    PeopleMap people;
    std::mutex calls_mutex;
    std::vector<CommCall> calls;
    std::mutex rename_mutex;
    std::unordered_map<std::string, SteadyTime> rename_times;  // by device id
    std::mutex chat_mutex;
    std::vector<Json> chat;  // oldest first
};

// What a "/ws" socket hands to every comm call.
struct CommConnection {
    std::optional<std::string> id;        // assigned on the first request
    std::optional<std::string> identity;  // hashed session token, when signed in
    std::shared_ptr<AsyncQueue<std::string>> outbound;  // ready-made texts for this socket
    std::function<void()> hang_up;  // closes this socket (the page reconnects); any thread, never blocks
};

// The intercom file of that name beside the configuration file.
std::filesystem::path resolve_comm_data_path(const std::string& file_name);

// Reads the intercom's files; missing or unusable files give empty parts.
std::shared_ptr<CommState> comm_state_load(std::shared_ptr<PushState> push);
std::shared_ptr<CommState> comm_state_load(const CommPaths& paths, std::shared_ptr<PushState> push, CommClock clock);

// Rewrites "comm_people.json"; call under the people lock. Failures are ignored.
void save_comm_people(const CommState& comm, const PeopleMap& people);
// Rewrites "comm_chat.json" compactly; call under the chat lock. Failures are ignored.
void save_comm_chat(const CommState& comm, const std::vector<Json>& chat);

// A random version-4 UUID text.
std::string make_random_id();
std::int64_t get_now_unix_ms();

void run_comm_ring_task(asio::io_context& io, std::shared_ptr<CommState> comm);

// Answers one request that carries a "requestId"; never fails towards the socket.
Json comm_dispatch(CommState& comm, CommConnection& connection, const Json& request);
// The socket has closed: its client goes, its calls end, its person was last seen now.
void comm_disconnect(CommState& comm, CommConnection& connection);

}  // namespace vorn
