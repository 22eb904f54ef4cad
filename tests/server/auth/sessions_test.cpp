/*
 * Checks how a session cookie is read from a request and written into a reply, and how sessions
 * are stored, expired and removed. The cookie tests call the functions directly with hand-built
 * requests. The storage tests load a state from a JSON file in a temporary folder, with a clock
 * the test moves itself, then follow one token from the Set-Cookie header to the saved digest.
 * Loading the same file again stands in for a server restart.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "server/auth/auth_state.hpp"
#include "tests/server/auth/auth_test_support.hpp"
#include "tests/support/odd_store_files.hpp"

namespace vorn {
namespace {

// Headers are inserted rather than set, so a repeated name stays a separate field and a case can
// send two Cookie headers.
http::Request with_headers(std::vector<std::pair<std::string, std::string>> headers) {
    http::Request req{http::Verb::get, "/", 11};
    for (auto& [name, value] : headers) req.insert(name, value);
    return req;
}

TEST(SessionCookie, FindsTheFirstSessionCookie) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> value;
    };
    // The name must match exactly, case included, while blanks around the name and the value are
    // dropped. An empty value still counts as found, so it differs from nullopt. A header with a
    // non-ASCII byte stops the search, but a match made before it stands.
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"Cookie", "vorn_session=abc"}}, "abc"},
        {{{"Cookie", "a=1; b=2"}, {"Cookie", "x; vorn_session=second"}}, "second"},
        {{{"Cookie", "  vorn_session  =  spaced  ; other=1"}}, "spaced"},
        {{{"Cookie", "vorn_session="}}, ""},
        {{{"Cookie", "vorn_session=one; vorn_session=two"}}, "one"},
        {{{"Cookie", "Vorn_Session=abc"}}, std::nullopt},
        {{{"Cookie", "vorn_sessionx=abc"}}, std::nullopt},
        {{{"Cookie", "a=\xC3\xA9"}, {"Cookie", "vorn_session=later"}}, std::nullopt},  // non-ASCII ends the search
        {{{"Cookie", "vorn_session=first"}, {"Cookie", "a=\xC3\xA9"}}, "first"},
    };
    for (auto& c : cases) EXPECT_EQ(session_cookie_value(with_headers(c.headers)), c.value) << ::testing::PrintToString(c.headers);
}

TEST(SessionCookie, SecureOnlyBehindAnHttpsProxy) {
    // The first entry of the list decides, after trimming: " https , http" gives Secure and "http,
    // https" doesn't. The comparison is case-sensitive, so "HTTPS" doesn't count.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"https", true}, {" https , http", true}, {"HTTPS", false}, {"http", false}, {"http, https", false},
    };
    for (auto& [proto, secure] : cases) {
        http::Request req = proto ? with_headers({{"X-Forwarded-Proto", *proto}}) : with_headers({});
        std::string expected = std::string("vorn_session=tok; Path=/; Max-Age=2592000; HttpOnly;") + (secure ? " Secure;" : "") + " SameSite=Lax";
        EXPECT_EQ(session_cookie_header(req, "tok", 2592000), expected) << proto.value_or("(none)");
    }
    // Max-Age=0 makes the browser drop the cookie, which is how signing out clears it.
    EXPECT_EQ(session_cookie_header(with_headers({}), "", 0), "vorn_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST(SessionCookie, CommIdentityHashesAPrefixAndTheToken) {
    EXPECT_FALSE(comm_identity(with_headers({})));
    auto id = comm_identity(with_headers({{"Cookie", "vorn_session=abc"}}));
    ASSERT_TRUE(id);
    // SHA-256 of "vorn-comm:abc"; unlike the session key, the hash of the token alone.
    EXPECT_EQ(*id, "966e73ed46953f855ca7e6f24d257476388852d564f2b7c643e7d584f12d8ea6");
    EXPECT_NE(*id, session_key("abc"));
    EXPECT_EQ(session_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The path is built from the folder, so dir has to be declared before file.
class SessionsTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::TestClock clock;
    std::filesystem::path file = dir / "sessions.json";
};

TEST_F(SessionsTest, LoadDropsExpiredAndRefusesBadFiles) {
    const std::uint64_t now = clock.unix_seconds;
    // A session whose expiry equals the current second is already over; one second later is the
    // earliest that survives.
    test::write_text(file, "{\"old\":" + std::to_string(now) + ",\"live\":" + std::to_string(now + 1) + "}");
    auto auth = load_auth_state(file, clock.auth_clock());
    EXPECT_EQ(auth->sessions.size(), 1u);
    EXPECT_TRUE(auth->sessions.contains("live"));

    // Negative, textual and fractional expiries, a root that isn't an object and broken JSON each
    // leave the state empty instead of failing the load.
    for (std::string bad : {"{\"a\":-1}", "{\"a\":\"1\"}", "[1]", "{bad", "{\"a\":1.5}"}) {
        test::write_text(file, bad);
        // Keeps the expected complaint out of the test output. Each capture has to be ended before
        // the next one starts.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(load_auth_state(file, clock.auth_clock())->sessions.empty()) << bad;
        testing::internal::GetCapturedStderr();
    }
}

// A file that holds no usable sessions is set aside, so the next sign-in doesn't write over it.
TEST_F(SessionsTest, OddFilesAreSetAsideAndSurviveTheNextSave) {
    // A lone E9 byte isn't valid UTF-8. The expiry lies a minute ahead, so the session can't be
    // missing merely because it ran out.
    const std::string latin1 = "{\"caf\xe9\":" + std::to_string(clock.unix_seconds + 60) + "}";
    for (auto& odd : test::odd_store_files(latin1, "[1]")) {
        test::TempDir folder;
        auto path = folder / "sessions.json";
        odd.make(path);
        testing::internal::CaptureStderr();
        auto auth = load_auth_state(path, clock.auth_clock());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(auth->sessions.empty()) << odd.name;
        EXPECT_TRUE(err.starts_with("Failed to read " + path.string() + ": ")) << odd.name << ": " << err;

        // This sign-in saves the sessions to the same path, the very write that could destroy the
        // odd file.
        create_session(*auth, with_headers({}));
        EXPECT_TRUE(test::kept_aside(path, odd)) << odd.name;
        EXPECT_EQ(load_auth_state(path, clock.auth_clock())->sessions.size(), 1u) << odd.name;
    }
}

TEST_F(SessionsTest, CreateCheckExpireAndRemove) {
    auto auth = load_auth_state(file, clock.auth_clock());
    http::Response res = create_session(*auth, with_headers({}));
    EXPECT_EQ(res.result(), http::Status::ok);
    EXPECT_EQ(res.body(), "{\"ok\":true}");
    std::string cookie(res[http::bhttp::field::set_cookie]);
    // "vorn_session=" is 13 characters long, and the 64 hex digits of the token follow it.
    std::string token = cookie.substr(13, 64);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(check_session(*auth, token));
    EXPECT_FALSE(check_session(*auth, token + "0"));

    // Only the digest is kept, compactly, owner-only.
    std::string saved = test::read_text(file);
    EXPECT_EQ(saved, "{\"" + session_key(token) + "\":" + std::to_string(clock.unix_seconds + SESSION_LIFETIME_SECONDS) + "}");
    EXPECT_EQ(saved.find(token), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask leaves the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Valid up to the second before its expiry; an expired one stays until the next sign-in prunes it.
    clock.advance(SESSION_LIFETIME_SECONDS - 1);
    EXPECT_TRUE(check_session(*auth, token));
    clock.advance(1);
    EXPECT_FALSE(check_session(*auth, token));
    EXPECT_EQ(auth->sessions.size(), 1u);
    http::Response second = create_session(*auth, with_headers({}));
    // The count stays at one because the expired session went as the new one came.
    EXPECT_EQ(auth->sessions.size(), 1u);

    std::string other = std::string(second[http::bhttp::field::set_cookie]).substr(13, 64);
    // Removing a token that isn't stored leaves the other sessions alone.
    remove_session(*auth, "unknown");
    EXPECT_TRUE(check_session(*auth, other));
    remove_session(*auth, other);
    EXPECT_FALSE(check_session(*auth, other));
    // The removal reaches the file at once, so a restart can't bring the session back.
    EXPECT_EQ(test::read_text(file), "{}");

    // A restart keeps what hasn't expired.
    http::Response third = create_session(*auth, with_headers({}));
    std::string kept = std::string(third[http::bhttp::field::set_cookie]).substr(13, 64);
    EXPECT_TRUE(check_session(*load_auth_state(file, clock.auth_clock()), kept));
}

}  // namespace
}  // namespace vorn
