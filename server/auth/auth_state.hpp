// Sign-in and sessions: what the server core takes from them, and the sessions store they share.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/auth/logins.hpp"
#include "server/auth/sign_in_throttle.hpp"
#include "server/auth/totp.hpp"
#include "server/http/router.hpp"

namespace vorn {

constexpr std::uint64_t SESSION_LIFETIME_SECONDS = 2592000;  // 30 days from the sign-in
constexpr std::string_view SESSION_COOKIE = "vorn_session";

// Time as sign-in sees it; tests replace it.
struct AuthClock {
    std::function<std::uint64_t()> unix_seconds;  // 0 before 1970
    std::function<std::chrono::steady_clock::time_point()> steady;
    std::chrono::milliseconds wrong_try_delay{1000};  // every wrong try is answered this late

    static AuthClock system();
};

// The sessions store, made once when the router is built. A session is the SHA-256 hex of its
// token with an expiry; it carries no user name: every session is an administrator's.
struct AuthState {
    AuthState(std::filesystem::path sessions_path, AuthClock clock, unsigned password_workers);

    const std::filesystem::path sessions_path;
    const AuthClock clock;

    std::mutex mutex;  // guards `sessions` and keeps saves in the order of the changes
    std::unordered_map<std::string, std::uint64_t> sessions;

    SignInThrottle throttle;
    TotpReplayGuard used_totp_steps;
    std::mutex setup_mutex;  // one first-login setup at a time

    // scrypt takes 16 MiB and real processor time per call: a few workers, about one per core,
    // so a flood of tries queues up instead of taking the memory of many at once.
    boost::asio::thread_pool password_workers;
};

std::filesystem::path sessions_path_for(const std::filesystem::path& logins_path);

std::shared_ptr<AuthState> load_auth_state();
std::shared_ptr<AuthState> load_auth_state(const std::filesystem::path& sessions_path, AuthClock clock);

// Sessions. `create_session` answers 200 {"ok": true} with the session cookie.
http::Response create_session(AuthState& auth, const http::Request& request);
bool check_session(AuthState& auth, std::string_view token);
void remove_session(AuthState& auth, std::string_view token);
void prune_expired_sessions(std::unordered_map<std::string, std::uint64_t>& sessions, std::uint64_t now);
std::string session_key(std::string_view token);

// Login commands of the command line; each ends the process with exit code 1 on failure.
void run_set_login(const std::vector<std::string>& args);
void run_totp_command(const std::vector<std::string>& args, bool enable);
void run_list_logins();
void run_remove_login(const std::vector<std::string>& args);
void run_first_login_prompt();

// The public sign-in routes and the session gate wrapped around everything else.
void add_sign_in_routes(http::Router& router, std::shared_ptr<AuthState> auth);
http::Gate require_session(std::shared_ptr<AuthState> auth);
bool is_public_path(std::string_view path);

// The value of the first "vorn_session" cookie, if any; the view points into the request's headers.
std::optional<std::string_view> session_cookie_view(const http::Request& request);
std::optional<std::string> session_cookie_value(const http::Request& request);
// "vorn_session={token}; Path=/; Max-Age={n}; HttpOnly;[ Secure;] SameSite=Lax"
std::string session_cookie_header(const http::Request& request, std::string_view token, std::uint64_t lifetime_seconds);

// The "/ws" socket's identity: hex SHA-256 of a fixed prefix and the session token.
std::optional<std::string> comm_identity(const http::Request& request);

}  // namespace vorn
