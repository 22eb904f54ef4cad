/*
 * Keeps the signed-in sessions as a map from the SHA-256 of each token to its expiry in Unix
 * seconds, mirrored in a JSON file. Signing in stores the hash and gives the token itself to the
 * browser in a cookie; the token of a later request is hashed again and looked up. Creating,
 * checking and removing a session each take `auth.mutex`. Loading needs no lock, since it fills
 * the map before anyone else holds the state.
 */
#include <openssl/rand.h>

#include <iostream>
#include <stdexcept>

#include "common/json.hpp"
#include "common/store_file.hpp"
#include "server/auth/auth_state.hpp"
#include "server/auth/auth_text.hpp"
#include "server/http/reply.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t TOKEN_BYTES = 32;

std::string new_session_token() {
    unsigned char raw[TOKEN_BYTES];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("the random source failed");
    return hex_lower(std::span<const unsigned char>(raw, sizeof raw));
}

// Written compactly, owner-only, through the store writer. A failed save is reported and changes
// nothing in memory; the next successful one writes the whole map again.
void save_sessions(const AuthState& auth) {
    Json doc = Json::object();
    for (auto& [key, expiry] : auth.sessions) doc[key] = expiry;
    if (auto error = write_file_atomic(auth.sessions_path, to_compact(doc), FileAccess::OwnerOnly); !error.empty())
        std::cerr << "[auth] Failed to write " + auth.sessions_path.string() + ": " + error + "\n" << std::flush;
}

}  // namespace

// Expiry times must survive a restart, so they use the wall clock; the throttle gets the steady
// clock, which setting the system time doesn't move.
AuthClock AuthClock::system() {
    AuthClock clock;
    clock.unix_seconds = [] {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
        return seconds < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(seconds);
    };
    clock.steady = [] { return std::chrono::steady_clock::now(); };
    return clock;
}

// The throttle takes its clock from the member, as `c` has been moved from by then: `clock` has to
// be declared before `throttle` in the class.
AuthState::AuthState(fs::path path, AuthClock c, unsigned workers)
    : sessions_path(std::move(path)), clock(std::move(c)), throttle(clock.steady), password_workers(workers) {}

fs::path sessions_path_for(const fs::path& logins_path) { return logins_path.parent_path() / "sessions.json"; }

std::string session_key(std::string_view token) { return sha256_hex(token); }

// An entry goes at the very second it expires, in step with check_session: an expiry of 1000 still
// holds at 999 and is gone at 1000.
void prune_expired_sessions(std::unordered_map<std::string, std::uint64_t>& sessions, std::uint64_t now) {
    std::erase_if(sessions, [now](const auto& entry) { return entry.second <= now; });
}

std::shared_ptr<AuthState> load_auth_state(const fs::path& sessions_path, AuthClock clock) {
    // hardware_concurrency may return 0 when the count isn't known.
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    auto auth = std::make_shared<AuthState>(sessions_path, std::move(clock), workers);
    // A file that holds no usable sessions is set aside like any store: a save would overwrite it.
    load_json_store(sessions_path, [&auth](Json& doc) -> std::optional<std::string> {
        const char* shape = "not an object of session keys and expiry times";
        if (!doc.is_object()) return shape;
        for (auto& [key, value] : doc.items()) {
            if (!value.is_number_unsigned()) {
                // All or nothing: one bad expiry (negative, fractional or not a number) also drops
                // the entries read before it.
                auth->sessions.clear();
                return shape;
            }
            auth->sessions[key] = value.get<std::uint64_t>();
        }
        return std::nullopt;
    });
    prune_expired_sessions(auth->sessions, auth->clock.unix_seconds());
    return auth;
}

std::shared_ptr<AuthState> load_auth_state() {
    fs::path logins = resolve_logins_path();
    auto state = login_setup_state();
    if (state.setup == LoginSetup::Unusable) std::cerr << unusable_logins_notice(state.reason) + "\n" << std::flush;
    return load_auth_state(sessions_path_for(logins), AuthClock::system());
}

http::Response create_session(AuthState& auth, const http::Request& request) {
    std::string token = new_session_token();
    std::string key = session_key(token);
    {
        // Pruning, adding and saving share one lock, so the file can't be overwritten with an
        // older state of the map by a sign-in running alongside.
        std::lock_guard lock(auth.mutex);
        std::uint64_t now = auth.clock.unix_seconds();
        prune_expired_sessions(auth.sessions, now);
        auth.sessions[key] = now + SESSION_LIFETIME_SECONDS;
        save_sessions(auth);
    }
    http::Response res = http::json_ok();
    res.set(http::bhttp::field::set_cookie, session_cookie_header(request, token, SESSION_LIFETIME_SECONDS));
    return res;
}

bool check_session(AuthState& auth, std::string_view token) {
    std::string key = session_key(token);
    std::lock_guard lock(auth.mutex);
    auto it = auth.sessions.find(key);
    // An expired entry is refused but left in the map; the next create_session prunes it.
    return it != auth.sessions.end() && auth.clock.unix_seconds() < it->second;
}

void remove_session(AuthState& auth, std::string_view token) {
    std::string key = session_key(token);
    std::lock_guard lock(auth.mutex);
    // Signing out twice, or with an unknown token, writes nothing.
    if (auth.sessions.erase(key) > 0) save_sessions(auth);
}

}  // namespace vorn
