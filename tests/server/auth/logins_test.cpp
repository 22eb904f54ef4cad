/*
 * Checks the password hashing, the reading and writing of the logins file, and the decision who
 * may sign in. Most tests put a file into a temporary folder, point VORN_ADMIN_FILE at it and then
 * call the functions directly, so file and environment are the state they share. Credentials are
 * checked against the stored logins first; the login from ADMIN_USER and ADMIN_PASSWORD counts
 * when the file holds none or can't be used. A missing file and a damaged one are kept apart
 * throughout, since a damaged one must not open the first-login setup.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "server/auth/logins.hpp"
#include "server/util/text.hpp"
#include "tests/server/auth/auth_test_support.hpp"
#include "tests/support/odd_store_files.hpp"

namespace vorn {
namespace {

using test::EnvOverride;
using test::TempDir;

// RFC 7914, section 12.
TEST(Scrypt, MeetsTheRfcVectors) {
    struct Vector {
        std::string password, salt;
        std::uint64_t n;
        std::uint32_t r, p;
        std::string hex;
    };
    const Vector vectors[] = {
        {"", "", 16, 1, 1,
         "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
        {"password", "NaCl", 1024, 8, 16,
         "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
        {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
         "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
    };
    // 64 bytes are asked for, which gives the 128 hex digits of each expected value.
    for (auto& v : vectors) EXPECT_EQ(hex_lower(scrypt_bytes(v.password, v.salt, v.n, v.r, v.p, 64)), v.hex) << v.password;
}

// The salt goes into scrypt as its 32 characters, not as the 16 bytes they spell in hex. The test
// also pins the cost values 16384, 8 and 1 that hash_password uses.
TEST(Scrypt, HashesTheSaltTextNotItsBytes) {
    std::string salt = "00112233445566778899aabbccddeeff";
    auto hash = hash_password("pässwörd", salt);
    EXPECT_EQ(hex_lower(hash), hex_lower(scrypt_bytes("pässwörd", salt, 16384, 8, 1, 64)));
}

// Removes the variables that could supply a login or another path, so that settings of the machine
// running the tests have no effect.
class LoginsFileTest : public ::testing::Test {
protected:
    TempDir dir;
    EnvOverride env{{"VORN_ADMIN_FILE", (dir / "admin.json").string()},
                    {"VORN_CONFIG", std::nullopt},
                    {"ADMIN_USER", std::nullopt},
                    {"ADMIN_PASSWORD", std::nullopt}};
    // Writes the text as it is, past save_logins, so a test can also store broken content.
    void write(const std::string& text) { test::write_text(dir / "admin.json", text); }
};

TEST_F(LoginsFileTest, ReadsBothShapes) {
    const std::string login = R"({"username":"ann","salt":"s","hash":"h"})";
    struct Case {
        std::string file;
        std::vector<std::string> names;
        bool unusable;
    };
    // A file may hold one login as a bare object or several under "logins". Unknown fields are
    // ignored and a null totp counts as none, but one login without a salt or hash makes the whole
    // file unusable. An empty file is unusable too, unlike a missing one.
    const Case cases[] = {
        {R"({"logins": []})", {}, false},
        {login, {"ann"}, false},
        {R"({"logins": [)" + login + R"(, {"username":"bo","salt":"s","hash":"h","totp":null}], "other": 1})", {"ann", "bo"}, false},
        {R"({"username":"ann","salt":"s"})", {}, true},                       // no hash
        {R"({"logins": [{"username":"ann","hash":"h"}]})", {}, true},          // no salt
        {R"({"username":"ann","salt":"s","hash":"h","totp":5})", {}, true},    // totp not text
        {"{not json", {}, true},
        {"", {}, true},
        {"[]", {}, true},
    };
    for (auto& c : cases) {
        write(c.file);
        LoginsFile file = read_logins_file();
        std::vector<std::string> names;
        for (auto& l : file.logins) names.push_back(l.username);
        EXPECT_EQ(names, c.names) << c.file;
        EXPECT_EQ(file.unusable.has_value(), c.unusable) << c.file;
    }
}

TEST_F(LoginsFileTest, AMissingFileHoldsNoLoginsAndIsUsable) {
    LoginsFile file = read_logins_file();
    EXPECT_TRUE(file.logins.empty());
    EXPECT_FALSE(file.unusable);
    EXPECT_FALSE(login_configured());
}

TEST_F(LoginsFileTest, WritesOneLoginBareAndOthersAsAList) {
    Login a{"ann", "s1", "h1", std::nullopt}, b{"bo", "s2", "h2", "JBSWY3DPEHPK3PXP"};
    // One login is written bare, while none or several become a list. A login without two-step
    // login has no totp field at all.
    EXPECT_EQ(logins_document({a}), "{\n  \"username\": \"ann\",\n  \"salt\": \"s1\",\n  \"hash\": \"h1\"\n}\n");
    EXPECT_EQ(logins_document({}), "{\n  \"logins\": []\n}\n");
    std::string two = logins_document({a, b});
    EXPECT_TRUE(two.starts_with("{\n  \"logins\": [\n"));
    EXPECT_NE(two.find("\"hash\": \"h2\",\n      \"totp\": \"JBSWY3DPEHPK3PXP\""), std::string::npos);

    auto saved = save_logins({a, b});
    // The result holds the path when the save worked and a message when it failed.
    ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(saved));
    EXPECT_EQ(test::read_text(dir / "admin.json"), two);
    struct stat st {};
    // The mask keeps the nine permission bits and drops the file type, which st_mode also
    // contains.
    ASSERT_EQ(::stat((dir / "admin.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // hashes and two-step secrets are the owner's only
}

TEST_F(LoginsFileTest, ASaveIntoAMissingFolderReportsThePath) {
    // Replaces the fixture's value for this test; the folder "nope" is never made, so the write
    // has to fail.
    EnvOverride missing{{"VORN_ADMIN_FILE", (dir / "nope" / "admin.json").string()}};
    auto saved = save_logins({Login{"ann", "s", "h", std::nullopt}});
    ASSERT_TRUE(std::holds_alternative<std::string>(saved));
    EXPECT_TRUE(std::get<std::string>(saved).starts_with("Couldn't write " + (dir / "nope" / "admin.json").string() + ": "));
}

// Two logins share a name, so the check can't stop at the first one whose name fits:
// "password-two" has to reach the second.
TEST_F(LoginsFileTest, ChecksEveryLoginAndTakesTheFirstMatch) {
    Login first = make_login("ann", "password-one");
    Login second = make_login("ann", "password-two");
    // Each login gets its own random salt. The hash is 64 bytes in hex, hence 128 characters.
    EXPECT_NE(first.salt, second.salt);
    EXPECT_EQ(first.salt.size(), 32u);
    EXPECT_EQ(first.hash.size(), 128u);
    // Serves as a marker that tells which of the two logins was returned.
    first.totp = "first";
    save_logins({first, second});

    auto check = verify_credentials("ann", "password-two");
    ASSERT_TRUE(check.login);
    EXPECT_FALSE(check.login->totp);  // the second login, the one whose password matched
    EXPECT_TRUE(verify_credentials("ann", "password-one").login->totp);
    EXPECT_FALSE(verify_credentials("ann", "password-three").login);
    EXPECT_FALSE(verify_credentials("Ann", "password-one").login);  // names are exact
}

TEST_F(LoginsFileTest, FallbackLoginOfTheEnvironment) {
    {
        // Without ADMIN_USER the fallback accepts whatever name is given, as long as the password
        // fits, and returns that name.
        EnvOverride admin{{"ADMIN_PASSWORD", "from-env-1"}};
        EXPECT_TRUE(login_configured());
        auto check = verify_credentials("anyone", "from-env-1");
        ASSERT_TRUE(check.login);
        EXPECT_EQ(check.login->username, "anyone");
        EXPECT_FALSE(verify_credentials("anyone", "wrong").login);
    }
    {
        EnvOverride admin{{"ADMIN_USER", "root"}, {"ADMIN_PASSWORD", "from-env-1"}};
        EXPECT_FALSE(verify_credentials("anyone", "from-env-1").login);
        EXPECT_TRUE(verify_credentials("root", "from-env-1").login);
        // Once the file holds a login, the environment plays no part.
        save_logins({make_login("ann", "stored-pw")});
        EXPECT_FALSE(verify_credentials("root", "from-env-1").login);
        EXPECT_TRUE(verify_credentials("ann", "stored-pw").login);
    }
    {
        // The login saved above has to go first, or login_configured() would still be true. An
        // empty ADMIN_PASSWORD counts as not set, so an empty password can't sign in.
        std::filesystem::remove(dir / "admin.json");
        EnvOverride empty{{"ADMIN_PASSWORD", ""}};
        EXPECT_FALSE(login_configured());
        EXPECT_FALSE(verify_credentials("x", "").login);
    }
}

// A damaged file is not "no logins": no setup over it, whatever the environment says. Only the
// environment's login signs in, so an administrator can get in to mend things.
TEST_F(LoginsFileTest, AnUnusableFileKeepsSetupClosedAndLeavesTheEnvironmentsLogin) {
    const std::string latin1 = "{\"username\":\"Ren\xe9\",\"salt\":\"s\",\"hash\":\"h\"}";
    for (auto& odd : test::odd_store_files(latin1, R"({"logins": {"username": "ann"}})")) {
        // remove_all also clears a folder with content, whatever the previous round left at this
        // path.
        std::filesystem::remove_all(dir / "admin.json");
        odd.make(dir / "admin.json");
        {
            auto check = verify_credentials("x", "from-env-1");
            EXPECT_FALSE(check.login) << odd.name;
            EXPECT_TRUE(check.unusable) << odd.name;  // nothing signs in
            EXPECT_EQ(login_setup_state().setup, LoginSetup::Unusable) << odd.name;
            // An unusable file counts as configured although nobody can sign in, which is what
            // keeps the setup closed.
            EXPECT_TRUE(login_configured()) << odd.name;
        }
        {
            EnvOverride admin{{"ADMIN_USER", "root"}, {"ADMIN_PASSWORD", "from-env-1"}};
            EXPECT_EQ(login_setup_state().setup, LoginSetup::Unusable) << odd.name;
            auto check = verify_credentials("root", "from-env-1");
            ASSERT_TRUE(check.login) << odd.name;
            EXPECT_EQ(check.login->username, "root");
            // The unusable mark is not set when the environment's login succeeds, though the file
            // is as damaged as before.
            EXPECT_FALSE(check.unusable) << odd.name;
            EXPECT_FALSE(verify_credentials("root", "wrong").login) << odd.name;
            EXPECT_FALSE(verify_credentials("x", "from-env-1").login) << odd.name;
        }
    }
}

// What the console says at start: which file, why, and how to fix it.
TEST_F(LoginsFileTest, AnUnusableFileIsNamedAtStartWithItsFix) {
    write("{\"logins\": [");
    const std::string path = (dir / "admin.json").string();
    // Both messages share this beginning and the fix at the end; the part between them depends on
    // whether ADMIN_PASSWORD is set.
    const std::string start = "[auth] Couldn't read " + path + ": not valid JSON. The first-login setup stays closed over it; ";
    const std::string fix = " To fix it, run \"vornix set-login\": it sets " + path + " aside and makes a new login.\n";

    testing::internal::CaptureStderr();
    load_auth_state();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              start + "nothing signs in until it is mended (or ADMIN_PASSWORD is set for the server)." + fix);

    // Stays in force to the end of the test, so the last check also shows that a missing file
    // causes no message while the fallback is set.
    EnvOverride admin{{"ADMIN_PASSWORD", "from-env-1"}};
    testing::internal::CaptureStderr();
    load_auth_state();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), start + "ADMIN_USER/ADMIN_PASSWORD sign in meanwhile." + fix);

    std::filesystem::remove(dir / "admin.json");
    // Each capture ends when its text is fetched, so it has to be started again for every call.
    testing::internal::CaptureStderr();
    load_auth_state();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LoginsPath, FollowsTheEnvironment) {
    struct Case {
        std::optional<std::string> admin_file, config;
        std::string expected;
    };
    // VORN_ADMIN_FILE wins over VORN_CONFIG. Without it, admin.json is placed in the folder of the
    // config file: "site/main.json" gives "site/admin.json", and "main.json", which has no folder,
    // gives plain "admin.json".
    const Case cases[] = {
        {"mine.json", std::nullopt, "mine.json"},
        {"mine.json", "site/main.json", "mine.json"},
        {std::nullopt, "site/main.json", "site/admin.json"},
        {std::nullopt, "main.json", "admin.json"},
        {std::nullopt, std::nullopt, "admin.json"},
    };
    for (auto& c : cases) {
        EnvOverride env{{"VORN_ADMIN_FILE", c.admin_file}, {"VORN_CONFIG", c.config}};
        EXPECT_EQ(resolve_logins_path().string(), c.expected);
        EXPECT_EQ(sessions_path_for(resolve_logins_path()).filename(), "sessions.json");
    }
    // The sessions file lies next to the logins file, so it follows the same variables.
    EnvOverride env{{"VORN_ADMIN_FILE", std::nullopt}, {"VORN_CONFIG", "site/main.json"}};
    EXPECT_EQ(sessions_path_for(resolve_logins_path()).string(), "site/sessions.json");
}

// The whole text counts, including its length: a trailing space makes a difference, and two empty
// texts are equal.
TEST(DigestEqual, ComparesTexts) {
    EXPECT_TRUE(digest_equal("abc", "abc"));
    EXPECT_FALSE(digest_equal("abc", "abd"));
    EXPECT_FALSE(digest_equal("abc", "abc "));
    EXPECT_TRUE(digest_equal("", ""));
}

}  // namespace
}  // namespace vorn
