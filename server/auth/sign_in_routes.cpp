// The four routes that work without a session: first-login check and setup, sign-in, sign-out.
#include <iostream>

#include "server/auth/auth_state.hpp"
#include "server/auth/auth_text.hpp"
#include "server/http/reply.hpp"
#include "server/util/async.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace {

using http::Response;
using http::Status;
namespace asio = boost::asio;

constexpr std::size_t MIN_PASSWORD_CHARS = 8;
// Anyone may send to these routes, and a name, a password and a code fit many times over.
constexpr std::size_t SIGN_IN_BODY_LIMIT = 16 * 1024;
// What a browser is told when the logins file is there but unusable; the console has the details.
constexpr std::string_view UNUSABLE_ANSWER = "The logins file can't be read: the server's console says why";

// Bad JSON and JSON that isn't an object both become an empty object, so the handlers go on to see
// empty fields and need no error path of their own for parsing.
Json body_object(const http::RequestContext& ctx) {
    auto parsed = parse_json_body(ctx.request.body());
    if (auto* value = std::get_if<Json>(&parsed); value && value->is_object()) return std::move(*value);
    return Json::object();
}

// A missing field and one of another type, such as a number, both read as empty.
std::string text_field(const Json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The newline is joined on first so that the line goes to the stream in one piece.
void print_line(std::ostream& out, const std::string& line) { out << line + "\n" << std::flush; }

void report_unusable(const std::string& reason) { print_line(std::cerr, unusable_logins_notice(reason)); }

// Sessions are saved on each change: off the network threads, like every store.
asio::awaitable<Response> open_session(AuthState& auth, const http::Request& request) {
    // The references hold because the caller's coroutine, which keeps both objects reachable,
    // waits here until the job is done.
    auto job = [&auth, &request] { return create_session(auth, request); };
    co_return co_await run_blocking(auth.password_workers, std::move(job));
}

Response unusable_reply() { return http::json_error_str(Status::internal_server_error, UNUSABLE_ANSWER); }

asio::awaitable<Response> get_setup(http::RequestContext&) {
    Json body = Json::object();
    // True for a missing login alone: with an unusable file the browser is not told to set up a
    // new one.
    body["setup"] = login_setup_state().setup == LoginSetup::None;
    co_return http::json_reply(Status::ok, body);
}

enum class SetupOutcome { Done, AlreadySet, Unusable, WriteFailed };
// The text is the reason for Unusable and the error for WriteFailed; it stays empty for the other
// two.
struct SetupResult {
    SetupOutcome outcome = SetupOutcome::Done;
    std::string text;
};

// One setup at a time, checked and written under the same lock: of two at once, one wins.
SetupResult run_first_setup(AuthState& auth, const std::string& username, const std::string& password) {
    // A mutex of its own, so that the slow password hashing doesn't hold up the session checks,
    // which wait on `auth.mutex`.
    std::lock_guard lock(auth.setup_mutex);
    // Read again under the lock: another setup may have finished since post_setup looked.
    auto state = login_setup_state();
    if (state.setup == LoginSetup::Configured) return {SetupOutcome::AlreadySet, {}};
    if (state.setup == LoginSetup::Unusable) return {SetupOutcome::Unusable, state.reason};
    auto saved = save_logins({make_login(username, password)});
    if (auto* error = std::get_if<std::string>(&saved)) return {SetupOutcome::WriteFailed, *error};
    return {};
}

// Checks the input, looks at the login state, then hashes and saves on a worker thread. The early
// look is just a cheap refusal; the one that decides is in run_first_setup.
asio::awaitable<Response> post_setup(AuthState& auth, http::RequestContext& ctx) {
    Json body = body_object(ctx);
    // The name loses the white space around it, while the password is kept as typed.
    std::string username(trim_white_space(text_field(body, "username")));
    std::string password = text_field(body, "password");
    if (username.empty() || count_chars(password) < MIN_PASSWORD_CHARS)
        co_return http::json_error_str(Status::bad_request, "A username, and a password of 8 characters or more");

    // Answered before the hashing so a set-up server doesn't spend scrypt on each refusal.
    auto state = login_setup_state();
    if (state.setup == LoginSetup::Configured)
        co_return http::json_error_str(Status::conflict, "The login is set up already: sign in");
    if (state.setup == LoginSetup::Unusable) {
        report_unusable(state.reason);
        co_return unusable_reply();
    }

    // The job gets its own copies of the strings, since it runs on another thread.
    auto job = [&auth, username, password] { return run_first_setup(auth, username, password); };
    SetupResult result = co_await run_blocking(auth.password_workers, std::move(job));
    switch (result.outcome) {
        // Reached when another setup won between the first look and the lock.
        case SetupOutcome::AlreadySet:
            co_return http::json_error_str(Status::conflict, "The login is set up already: sign in");
        case SetupOutcome::Unusable:
            report_unusable(result.text);
            co_return unusable_reply();
        case SetupOutcome::WriteFailed:
            co_return http::json_error(Status::internal_server_error, result.text);
        case SetupOutcome::Done:
            break;
    }
    // The new login is signed in at once, without passing through post_login.
    co_return co_await open_session(auth, ctx.request);
}

// Counts the wrong try, logs it and answers after the delay, holding no lock while it waits.
asio::awaitable<Response> record_wrong_sign_in(AuthState& auth, const std::string& key, const std::string& message) {
    // Counted before the wait, so tries sent during the delay already meet the new count or
    // lock-out.
    std::uint64_t lockout = auth.throttle.record_wrong(key);
    std::string suffix = lockout ? ", locked out for " + std::to_string(lockout) + " s" : "";
    print_line(std::cout, "[auth] wrong sign-in from " + key + suffix);

    // A timer, not a sleep: the coroutine is suspended and its thread can serve other requests
    // meanwhile.
    asio::steady_timer delay(co_await asio::this_coro::executor, auth.clock.wrong_try_delay);
    co_await delay.async_wait(asio::use_awaitable);
    // The first four wrong tries get a 401. The fifth gets a 429 whose text ends in "try again in
    // 30 s".
    if (lockout == 0) co_return http::json_error(Status::unauthorized, message);
    co_return http::json_error(Status::too_many_requests,
                               message + ". Too many tries: try again in " + std::to_string(lockout) + " s");
}

// Runs from cheap to costly: login state, throttle, password, then code. Once admit has let a try
// in, it has to be settled by one of record_wrong, record_right or release, or its place stays
// taken and later tries from the same client are refused as too many at once. A new way out of the
// lower half needs such a call too.
asio::awaitable<Response> post_login(AuthState& auth, http::RequestContext& ctx) {
    auto state = login_setup_state();
    // Before the throttle, as there is no password yet to guess; `setup` tells the browser to
    // offer the first setup instead.
    if (state.setup == LoginSetup::None) {
        Json body = Json::object();
        body["error"] = "No login yet: choose one";
        body["setup"] = true;
        co_return http::json_reply(Status::unauthorized, body);
    }
    // Over a logins file that can't be used, only the environment's login signs in (verify_credentials).
    if (state.setup == LoginSetup::Unusable && !environment_login_set()) {
        report_unusable(state.reason);
        co_return unusable_reply();
    }

    std::string key = sign_in_client_key(ctx.client.address(), ctx.request, trusted_proxies());
    // Reserves the try before the password is checked. Without this, a burst of requests could all
    // be checked before the first wrong one is counted.
    auto admission = auth.throttle.admit(key);
    if (!admission.admitted) {
        // No try was wrong when too many were merely sent at once: the answer says which it is.
        std::string what = admission.refusal == SignInThrottle::Refusal::TooManyAtOnce ? "Too many sign-in attempts at once"
                                                                                        : "Too many wrong tries";
        co_return http::json_error(Status::too_many_requests,
                                   what + ": try again in " + std::to_string(admission.seconds_left) + " s");
    }

    Json body = body_object(ctx);
    std::string username = text_field(body, "username");
    std::string password = text_field(body, "password");
    std::string code = text_field(body, "code");

    auto job = [username, password] { return verify_credentials(username, password); };
    CredentialCheck check;
    try {
        check = co_await run_blocking(auth.password_workers, std::move(job));
    } catch (const std::exception&) {
        // A check that throws leaves no login, so it falls through to the wrong-password branch
        // below, where record_wrong gives the place back.
        check = {};
    }
    if (check.unusable) {
        // The server's fault and not the client's, so the try isn't counted.
        auth.throttle.release(key);
        report_unusable(*check.unusable);
        co_return unusable_reply();
    }
    if (!check.login) {
        // The answer doesn't say which of the two was wrong.
        const std::string message = "Wrong username or password";
        co_return co_await record_wrong_sign_in(auth, key, message);
    }

    if (check.login->totp) {
        // Asked for only after the password has passed. Nothing is remembered between the
        // requests, so the browser has to send name and password again along with the code.
        if (trim_white_space(code).empty()) {
            auth.throttle.release(key);
            Json answer = Json::object();
            answer["error"] = "The code from your authenticator app, please";
            answer["needCode"] = true;
            co_return http::json_reply(Status::unauthorized, answer);
        }
        // This uses up the code's time step, so it comes last, when nothing else can turn the
        // sign-in down. A wrong code counts like a wrong password, though the password was right.
        if (!verify_totp(auth.used_totp_steps, check.login->username, *check.login->totp, code, auth.clock.unix_seconds()))
        {
            const std::string message = "Wrong code";
            co_return co_await record_wrong_sign_in(auth, key, message);
        }
    }
    // Not before both factors have passed: clearing the count after the password alone would give
    // unlimited tries at the code.
    auth.throttle.record_right(key);
    co_return co_await open_session(auth, ctx.request);
}

asio::awaitable<Response> post_logout(AuthState& auth, http::RequestContext& ctx) {
    // The token is a copy, which the job can keep on its worker thread.
    if (auto token = session_cookie_value(ctx.request)) {
        auto job = [&auth, token] { remove_session(auth, *token); };
        co_await run_blocking(auth.password_workers, std::move(job));
    }
    Response res = http::json_ok();
    // Sent even when there was no session to remove, so a stale cookie goes as well. It has the
    // same name and path as the one set at sign-in, which is what makes the browser replace that
    // one.
    res.set(http::bhttp::field::set_cookie, session_cookie_header(ctx.request, "", 0));
    co_return res;
}

}  // namespace

// The handlers of login, setup and logout each hold the shared pointer, which keeps the state
// alive for the coroutines that take it by reference. `add` borrows the router just for the length
// of this call.
void add_sign_in_routes(http::Router& router, std::shared_ptr<AuthState> auth) {
    using http::Verb;
    auto add = [&router](Verb method, const char* path, http::Handler handler) {
        router.add_public(http::Route{method, path, std::move(handler), nullptr, SIGN_IN_BODY_LIMIT});
    };
    add(Verb::post, "/api/login", [auth](http::RequestContext& ctx) { return post_login(*auth, ctx); });
    add(Verb::get, "/api/setup", [](http::RequestContext& ctx) { return get_setup(ctx); });
    add(Verb::post, "/api/setup", [auth](http::RequestContext& ctx) { return post_setup(*auth, ctx); });
    add(Verb::post, "/api/logout", [auth](http::RequestContext& ctx) { return post_logout(*auth, ctx); });
}

}  // namespace vorn
