// The sign-in routes and the gate over a real server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "common/json.hpp"
#include "server/auth/totp.hpp"
#include "tests/server/auth/auth_test_support.hpp"
#include "tests/support/eventually.hpp"

namespace vorn {
namespace {

using test::Reply;
using bhttp = boost::beast::http::verb;

// Fixture for the tests below. Each test gets its own folder, environment, clock and runtime, but
// nothing listens until it calls start(). Members are destroyed in reverse order, so what the
// server and the sign-in state lean on must stay declared above them.
class SignInServer : public ::testing::Test {
protected:
    test::TempDir dir;
    // Reads dir, so it must stay declared after it. Logins go to a file in the temporary folder,
    // and a login set in the environment of whoever runs the tests is hidden.
    test::EnvOverride env{{"VORN_ADMIN_FILE", (dir / "admin.json").string()},
                          {"ADMIN_USER", std::nullopt},
                          {"ADMIN_PASSWORD", std::nullopt}};
    // auth_clock() hands out lambdas that point back at this object, so it is declared before auth
    // and outlives it.
    test::TestClock clock;
    AsyncRuntime runtime{2, 4};
    std::shared_ptr<AuthState> auth;
    std::unique_ptr<test::LoopbackServer> server;

    // Call it once, after the test has put its logins file and environment in place. Until then
    // server is null and call() would dereference it.
    void start(std::chrono::milliseconds wrong_try_delay = std::chrono::milliseconds(0)) {
        runtime.start();
        auth = load_auth_state(dir / "sessions.json", clock.auth_clock(wrong_try_delay));
        server = std::make_unique<test::LoopbackServer>(runtime, test::sign_in_router(auth));
    }
    // Runs before the fixture's members are destroyed, so the server goes while auth, the clock
    // and the runtime still exist. A test that never called start() resets a null pointer, which
    // does nothing.
    void TearDown() override { server.reset(); }

    // An empty cookie sends no Cookie header at all, rather than an empty one. The method changes
    // no member, and tests call it from several threads at once.
    Reply call(bhttp method, const std::string& target, const std::string& body = {}, const std::string& cookie = {}) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
        return test::request(server->port(), method, target, body, headers);
    }
    // The code is sent even when empty; for a login with a second step, an empty one makes the
    // server ask for it.
    Reply login(const std::string& user, const std::string& password, const std::string& code = {}) {
        Json body = {{"username", user}, {"password", password}, {"code", code}};
        return call(bhttp::post, "/api/login", body.dump());
    }
    // With exceptions turned off, a body that isn't JSON becomes a discarded value instead of a
    // parse error thrown here.
    static Json json(const Reply& r) { return Json::parse(r.body, nullptr, false); }
};

// One server is walked from having no login to a signed-out session. The order matters: the
// refused setups must leave setup open, or the good one after them would get 409.
TEST_F(SignInServer, FirstLoginThenTheGate) {
    start();
    EXPECT_EQ(call(bhttp::get, "/api/setup").body, "{\"setup\":true}");
    Reply none = login("ann", "whatever1");
    EXPECT_EQ(none.status, 401u);
    EXPECT_EQ(none.body, R"({"error":"No login yet: choose one","setup":true})");

    // Seven characters, one short of what is accepted; the same name with eight characters passes
    // in other tests.
    const std::string short_pw = R"({"username":"ann","password":"1234567"})";
    EXPECT_EQ(call(bhttp::post, "/api/setup", short_pw).status, 400u);
    // The password is long enough here, so the refusal is due to the name, which is nothing but
    // spaces.
    EXPECT_EQ(call(bhttp::post, "/api/setup", R"({"username":"  ","password":"12345678"})").status, 400u);
    // Seven characters of two bytes each are still seven characters.
    EXPECT_EQ(call(bhttp::post, "/api/setup", R"({"username":"ann","password":"ééééééé"})").status, 400u);

    // Eight characters, sixteen bytes: the shortest password that passes. The spaces around the
    // name are dropped before it is stored, as the check on load_logins() shows.
    Reply setup = call(bhttp::post, "/api/setup", R"({"username":"  ann  ","password":"éééééééé"})");
    ASSERT_EQ(setup.status, 200u) << setup.body;
    EXPECT_EQ(setup.body, "{\"ok\":true}");
    std::string cookie = test::cookie_of(setup);
    EXPECT_EQ(load_logins().front().username, "ann");
    EXPECT_EQ(call(bhttp::get, "/api/setup").body, "{\"setup\":false}");
    EXPECT_EQ(call(bhttp::post, "/api/setup", R"({"username":"eve","password":"12345678"})").status, 409u);
    EXPECT_EQ(call(bhttp::post, "/api/setup", "not json").status, 400u);  // the body is looked at first

    // Without a session the gate answers by path: an API call gets 401 with JSON a script can
    // read, a page gets a redirect that remembers where the visitor was going.
    Reply api = call(bhttp::get, "/api/instances");
    EXPECT_EQ(api.status, 401u);
    EXPECT_EQ(api.body, R"({"error":"Not signed in"})");
    Reply page = call(bhttp::get, "/admin.html");
    EXPECT_EQ(page.status, 302u);
    EXPECT_EQ(page.headers[boost::beast::http::field::location], "login.html?next=admin.html");
    // The cookie from setup is already a full session, so the first user needn't sign in again.
    EXPECT_EQ(call(bhttp::get, "/api/instances", {}, cookie).status, 200u);
    EXPECT_EQ(call(bhttp::get, "/admin.html", {}, cookie).body, "page");

    Reply signed_in = login("ann", "éééééééé");
    ASSERT_EQ(signed_in.status, 200u);
    std::string second = test::cookie_of(signed_in);
    EXPECT_NE(second, cookie);

    // Logging out ends only the session whose cookie was sent. The old value is sent again
    // afterwards to show that the server itself has dropped it, not just the browser; the session
    // from setup lives on.
    Reply out = call(bhttp::post, "/api/logout", {}, second);
    EXPECT_EQ(out.status, 200u);
    EXPECT_EQ(out.headers[boost::beast::http::field::set_cookie], "vorn_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
    EXPECT_EQ(call(bhttp::get, "/api/instances", {}, second).status, 401u);
    EXPECT_EQ(call(bhttp::get, "/api/instances", {}, cookie).status, 200u);
    // Logging out without a cookie succeeds too.
    EXPECT_EQ(call(bhttp::post, "/api/logout").status, 200u);
}

TEST_F(SignInServer, GateAnswers) {
    start();
    struct Case {
        bhttp method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        // The expected Location header for a 302, otherwise the expected body. For HEAD it isn't
        // compared.
        std::string location_or_body;
    };
    // Redirects are relative: one "../" for each slash after the first, so "/icons/sub/icon.png"
    // gets two, while an encoded slash adds none. The next value is the path without leading
    // slashes or query, percent-encoded once more: "/" becomes "%2F" and the "%" of "%2f" becomes
    // "%25", giving "%252f".
    const Case cases[] = {
        {bhttp::get, "/login.html", {}, 200, "page"},
        {bhttp::get, "/client.webmanifest", {}, 200, "page"},
        {bhttp::get, "/icons/icon-192.png", {}, 200, "page"},
        {bhttp::get, "/icons/sub/icon.png", {}, 302, "../../login.html?next=icons%2Fsub%2Ficon.png"},
        {bhttp::get, "/icons/..png", {}, 302, "../login.html?next=icons%2F..png"},
        {bhttp::get, "/icons/icon.svg", {}, 302, "../login.html?next=icons%2Ficon.svg"},
        {bhttp::get, "/icons/.png", {}, 200, "page"},  // four characters are enough
        // The static files decode before they split: an encoded separator is a sub-folder too.
        {bhttp::get, "/icons/private%2fx.png", {}, 302, "../login.html?next=icons%2Fprivate%252fx.png"},
        {bhttp::get, "/icons/private%2Fx.png", {}, 302, "../login.html?next=icons%2Fprivate%252Fx.png"},
        {bhttp::get, "/icons/private%5cx.png", {}, 302, "../login.html?next=icons%2Fprivate%255cx.png"},
        {bhttp::get, "/icons/private%5Cx.png", {}, 302, "../login.html?next=icons%2Fprivate%255Cx.png"},
        {bhttp::get, "/icons/private\\x.png", {}, 302, "../login.html?next=icons%2Fprivate%5Cx.png"},
        {bhttp::get, "/icons/a%20b.png", {}, 200, "page"},
        {bhttp::get, "/api", {}, 401, R"({"error":"Not signed in"})"},
        {bhttp::get, "/apix", {}, 302, "login.html?next=apix"},
        {bhttp::get, "/", {}, 302, "login.html?next="},
        {bhttp::get, "/layouts/hall.html?x=1", {}, 302, "../login.html?next=layouts%2Fhall.html"},
        {bhttp::get, "/layouts/", {}, 302, "../login.html?next=layouts%2F"},
        {bhttp::get, "//admin.html", {}, 302, "../login.html?next=admin.html"},
        {bhttp::get, "/a%20b.html", {}, 302, "login.html?next=a%2520b.html"},
        {bhttp::post, "/live.html", {}, 401, "Not signed in"},
        {bhttp::head, "/live.html", {}, 401, ""},
        {bhttp::get, "/ws", {{"Upgrade", "WebSocket"}, {"Connection", "Upgrade"}}, 401, ""},
        {bhttp::get, "/api/ws", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, 401, R"({"error":"Not signed in"})"},
        {bhttp::get, "/admin.html", {{"Cookie", "vorn_session=0123"}}, 302, "login.html?next=admin.html"},
    };
    for (auto& c : cases) {
        Reply r = test::request(server->port(), c.method, c.target, {}, c.headers);
        EXPECT_EQ(r.status, c.status) << c.target;
        if (c.status == 302) {
            EXPECT_EQ(r.headers[boost::beast::http::field::location], c.location_or_body) << c.target;
        } else if (c.method != bhttp::head) {
            EXPECT_EQ(r.body, c.location_or_body) << c.target;
        }
    }
}

// The routes anyone may call read at most 16 KiB: an object of 0.95 MB is refused unread,
// ten of them at once too, and the server goes on answering.
TEST_F(SignInServer, RoutesWithoutASessionTakeSmallBodies) {
    start();
    std::string wide = R"({"username":"ann","password":"12345678",)";
    // The opening text already ends in a comma, so the first key goes without one.
    for (int i = 0; i < 95'000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    wide += "}";
    std::vector<std::future<Reply>> tries;
    // Odd tries go to login and even ones to setup, so five large bodies reach each route.
    for (int i = 0; i < 10; ++i)
        tries.push_back(std::async(std::launch::async, [&, i] { return call(bhttp::post, i % 2 ? "/api/login" : "/api/setup", wide); }));
    for (auto& t : tries) {
        Reply r = t.get();
        EXPECT_EQ(r.status, 413u);
        EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
    }
    // Still true, so none of the refused setup bodies created a login.
    EXPECT_EQ(call(bhttp::get, "/api/setup").body, "{\"setup\":true}");

    // Under the limit, a body still goes through the guarded parse.
    std::string deep = R"({"username":"ann","password":"12345678","x":)" + std::string(8000, '[') + std::string(8000, ']') + "}";
    // The body is 16,045 bytes against a limit of 16,384, so the 400 below comes from the nesting
    // and not from the size.
    ASSERT_LT(deep.size(), 16u * 1024);
    EXPECT_EQ(call(bhttp::post, "/api/setup", deep).status, 400u);
    std::string padded = R"({"username":"ann","password":"12345678","pad":")" + std::string(16 * 1024 - 60, 'x') + "\"}";
    // 16,373 bytes, eleven under the limit. The setup succeeds, which also shows that an unknown
    // key such as "pad" is no reason to refuse.
    ASSERT_LE(padded.size(), 16u * 1024);
    EXPECT_EQ(call(bhttp::post, "/api/setup", padded).status, 200u);
}

TEST_F(SignInServer, WrongTriesAreThrottled) {
    save_logins({make_login("ann", "right-password")});
    start();
    // Four wrong tries are free of any lock-out; the fifth is answered as wrong and starts one of
    // 30 seconds.
    for (int i = 0; i < 4; ++i) {
        Reply r = login("ann", "wrong");
        EXPECT_EQ(r.status, 401u);
        EXPECT_EQ(r.body, R"({"error":"Wrong username or password"})");
    }
    Reply fifth = login("ann", "wrong");
    EXPECT_EQ(fifth.status, 429u);
    EXPECT_EQ(json(fifth)["error"], "Wrong username or password. Too many tries: try again in 30 s");
    // Ten of the 30 seconds have passed, so 20 are left. Even the right password is turned away
    // during a lock-out.
    clock.advance(10);
    Reply locked = login("ann", "right-password");
    EXPECT_EQ(locked.status, 429u);
    EXPECT_EQ(json(locked)["error"], "Too many wrong tries: try again in 20 s");

    // The lock-out is over but the count of five is kept, so the next wrong try is the sixth and
    // costs 60 seconds.
    clock.advance(20);
    EXPECT_EQ(json(login("ann", "wrong"))["error"], "Wrong username or password. Too many tries: try again in 60 s");
    clock.advance(60);
    EXPECT_EQ(login("ann", "right-password").status, 200u);
    // Had the right password not cleared the count, this would be the seventh wrong try and get
    // 429.
    EXPECT_EQ(login("ann", "wrong").status, 401u);  // the count started again
}

// Holds every password worker until destroyed: tries let in stay under way meanwhile.
class HeldWorkers {
public:
    // Returns only once each worker sits in a blocking task. One task takes one thread, so there
    // must be as many tasks as threads; with fewer threads than tasks the loop at the end would
    // never finish.
    explicit HeldWorkers(boost::asio::thread_pool& pool) {
        unsigned count = std::max(1u, std::thread::hardware_concurrency());  // as load_auth_state sizes the pool
        for (unsigned i = 0; i < count; ++i)
            boost::asio::post(pool, [this, gate = released_] {
                // Touches this object only before the constructor returns. After that a task uses
                // just its own copy of the future, so it may finish after the object is gone.
                ++holding_;
                gate.wait();
            });
        while (holding_ < count) std::this_thread::yield();
    }
    // Frees all the tasks at once and doesn't wait for them to leave the pool.
    ~HeldWorkers() { release_.set_value(); }

private:
    // Must be declared before released_, whose initializer takes its future from it.
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<unsigned> holding_{0};
};

// Guesses sent at once can't slip past the lock-out: only five are ever checked. The others are
// refused at once, and told why: too many were under way, none of them was a wrong try.
TEST_F(SignInServer, ParallelGuessesCountBeforeTheyAreChecked) {
    save_logins({make_login("ann", "right-password")});
    start(std::chrono::milliseconds(300));
    std::vector<std::future<Reply>> tries;
    {
        // The inner scope releases the workers before the replies are collected. Calling get() on
        // an admitted try while they are held would block forever.
        HeldWorkers held(auth->password_workers);
        for (int i = 0; i < 16; ++i)
            tries.push_back(std::async(std::launch::async, [this, i] { return login("ann", "guess" + std::to_string(i)); }));
        // The five let in wait for a worker; the eleven refused answer meanwhile.
        EXPECT_TRUE(test::eventually([&] {
            // A wait of zero seconds only polls, so the tries still held up don't block the count.
            return std::count_if(tries.begin(), tries.end(), [](auto& t) { return t.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }) == 11;
        }));
    }
    int checked = 0, at_once = 0;
    for (auto& t : tries) {
        Reply r = t.get();
        std::string error = json(r)["error"];
        // Matched by its start, because the fifth wrong try adds the lock-out time to the same
        // sentence.
        if (error.starts_with("Wrong username or password")) ++checked;
        else if (error == "Too many sign-in attempts at once: try again in 1 s" && r.status == 429u) ++at_once;
        else ADD_FAILURE() << r.status << " " << error;
    }
    EXPECT_EQ(checked, 5);
    EXPECT_EQ(at_once, 11);
    // The clock hasn't moved, so the full 30 seconds are left. That is the penalty for five wrong
    // tries: the eleven refused ones added nothing, or the wait would be longer.
    EXPECT_EQ(json(login("ann", "right-password"))["error"], "Too many wrong tries: try again in 30 s");
}

TEST_F(SignInServer, TwoStepLogin) {
    Login ann = make_login("ann", "right-password");
    // Belongs to the key given to totp_code() below; change both together or no code will match.
    ann.totp = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    save_logins({ann});
    start();
    // Gives the code for a step relative to the test clock. The clock stands still in this test,
    // so code(0) is the same text each time.
    auto code = [&](std::int64_t steps_from_now) {
        char text[8];
        // Padded with zeros to six digits, since a code may start with zero.
        std::snprintf(text, sizeof text, "%06u", totp_code("12345678901234567890", totp_step(clock.unix_seconds) + steps_from_now));
        return std::string(text);
    };
    Reply ask = login("ann", "right-password");
    EXPECT_EQ(ask.status, 401u);
    EXPECT_EQ(ask.body, R"({"error":"The code from your authenticator app, please","needCode":true})");
    // The password is judged first: a wrong one gets the usual error, with no hint that a code
    // would be needed.
    EXPECT_EQ(json(login("ann", "wrong", ""))["error"], "Wrong username or password");
    // Should the real code happen to be 000000, another one is sent, so this try is wrong in any
    // case.
    EXPECT_EQ(json(login("ann", "right-password", "000000" == code(0) ? "111111" : "000000"))["error"], "Wrong code");
    // Spaces around the code are ignored. This accepted try uses the code up, which the next line
    // depends on.
    EXPECT_EQ(login("ann", "right-password", " " + code(0) + " ").status, 200u);
    EXPECT_EQ(json(login("ann", "right-password", code(0)))["error"], "Wrong code");  // used once already
    // Asking for the code never counts: many in a row lock nothing out.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(login("ann", "right-password").status, 401u);
    // The code of the following step is accepted although the clock hasn't reached it, and it
    // hasn't been used yet.
    EXPECT_EQ(login("ann", "right-password", code(1)).status, 200u);
}

TEST_F(SignInServer, TwoSetupsAtOnceOneWins) {
    start();
    std::vector<std::future<Reply>> setups;
    for (int i = 0; i < 6; ++i)
        setups.push_back(std::async(std::launch::async, [this, i] {
            Json body = {{"username", "user" + std::to_string(i)}, {"password", "password-" + std::to_string(i)}};
            return call(bhttp::post, "/api/setup", body.dump());
        }));
    int ok = 0, conflict = 0;
    for (auto& s : setups) {
        unsigned status = s.get().status;
        ok += status == 200;
        conflict += status == 409;
    }
    // One success and five conflicts add up to all six requests, so none failed in another way.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(conflict, 5);
    // The losers left nothing behind in the stored logins either.
    EXPECT_EQ(load_logins().size(), 1u);
}

TEST_F(SignInServer, AnUnusableLoginsFileKeepsSetupClosed) {
    // JSON cut off in the middle. Were it taken for "no login yet", anyone could claim the server
    // through setup.
    const std::string damaged = "{\"logins\": [{\"username\": \"ann\"";
    test::write_text(dir / "admin.json", damaged);
    start();
    EXPECT_EQ(call(bhttp::get, "/api/setup").body, "{\"setup\":false}");
    Reply setup = call(bhttp::post, "/api/setup", R"({"username":"eve","password":"12345678"})");
    EXPECT_EQ(setup.status, 500u);
    EXPECT_EQ(json(setup)["error"], "The logins file can't be read: the server's console says why");
    EXPECT_EQ(login("ann", "anything").status, 500u);
    // The refused setup must not have overwritten the file, which may still be repaired by hand.
    EXPECT_EQ(test::read_text(dir / "admin.json"), damaged);
}

// The environment's login signs in over a damaged logins file, so an administrator can recover;
// the first-login setup stays closed and the file is left as it is.
TEST_F(SignInServer, TheEnvironmentsLoginSignsInOverAnUnusableLoginsFile) {
    const std::string damaged = "{\"logins\": [{\"username\": \"ann\"";
    test::write_text(dir / "admin.json", damaged);
    // Set before start(), on top of the fixture's override that removed both variables. It is
    // destroyed first, so the variables are restored in the right order.
    test::EnvOverride admin{{"ADMIN_USER", "root"}, {"ADMIN_PASSWORD", "from-env-1"}};
    testing::internal::CaptureStderr();
    start();
    EXPECT_EQ(call(bhttp::get, "/api/setup").body, "{\"setup\":false}");
    EXPECT_EQ(call(bhttp::post, "/api/setup", R"({"username":"eve","password":"12345678"})").status, 500u);
    // A plain 401, where the test above gets 500: with a login in the environment, the damaged
    // file no longer stops sign-in.
    EXPECT_EQ(login("root", "wrong").status, 401u);
    // The name has to match too; the environment's password doesn't open another user's login.
    EXPECT_EQ(login("ann", "from-env-1").status, 401u);
    Reply ok = login("root", "from-env-1");
    // Ends the capture before the ASSERT below, which leaves the test on failure and would
    // otherwise keep stderr captured. The text itself isn't checked.
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(ok.status, 200u) << ok.body;
    EXPECT_EQ(call(bhttp::get, "/api/instances", {}, test::cookie_of(ok)).status, 200u);
    EXPECT_EQ(test::read_text(dir / "admin.json"), damaged);
}

}  // namespace
}  // namespace vorn
