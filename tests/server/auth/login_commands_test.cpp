// The login commands run as the real program, in a temporary folder.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/auth/logins.hpp"
#include "server/auth/totp.hpp"
#include "tests/server/auth/auth_test_support.hpp"
#include "tests/support/odd_store_files.hpp"

namespace vorn {
namespace {

const std::string PROGRAM = std::string(VORN_BINARY_DIR) + "/server/vornix";

// Wraps the text in single quotes, where the quote itself is the one special character: it's
// becomes 'it'\''s'. An empty argument becomes '' and still reaches the program.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The code stays -1 when the command didn't end by a normal exit.
struct CommandRun {
    int code = -1;
    std::string out, err;
};

// Each test gets its own folder. The environment is changed in this process and inherited by the
// program, so load_logins() and verify_credentials() called here work on the same file as the
// commands.
class LoginCommands : public ::testing::Test {
protected:
    test::TempDir dir;
    // Declared after dir, whose path it uses, and so put back before the folder goes.
    test::EnvOverride env{{"VORN_ADMIN_FILE", (dir / "admin.json").string()}, {"ADMIN_PASSWORD", std::nullopt}};

    // A fatal failure here keeps the test body from running, so a missing program gives one clear
    // message.
    void SetUp() override { ASSERT_TRUE(std::filesystem::exists(PROGRAM)) << PROGRAM << " is built with the tests"; }

    CommandRun run(const std::vector<std::string>& args) {
        std::string command = shell_quote(PROGRAM);
        for (auto& a : args) command += " " + shell_quote(a);
        // Both output files are overwritten by each run, so a result holds the text of its own
        // command alone.
        command += " </dev/null >" + shell_quote((dir / "out").string()) + " 2>" + shell_quote((dir / "err").string());
        // No controlling terminal either, so a password can't be asked for.
        int status = std::system(("setsid " + command).c_str());
        // std::system returns a wait status, not an exit code, so it has to be unpacked first.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_text(dir / "out"), test::read_text(dir / "err")};
    }
};

TEST_F(LoginCommands, AddListRemove) {
    std::string path = (dir / "admin.json").string();
    CommandRun added = run({"set-login", "--user", "ann", "--password", "first-pw"});
    EXPECT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(added.out, "Login added for \"ann\" (" + path + ", 1 login(s)). It works at once - no restart needed.\n");

    // The last login can't be removed, which keeps the file from ending up with none.
    CommandRun only = run({"remove-login", "ann"});
    EXPECT_EQ(only.code, 1);
    EXPECT_EQ(only.err, "\"ann\" is the only login, and there must be one: add another first (vornix set-login), or give this one a new password.\n");

    // The options come in the other order here, and the spaces around the name must be kept: " bo
    // " and "bo" are different logins.
    EXPECT_EQ(run({"set-login", "--password", "second-pw", "--user", " bo "}).code, 0);
    EXPECT_EQ(run({"totp", "ann"}).code, 0);
    // An existing name is changed in place: the message differs and the count stays at 2. Two-step
    // login was switched on just before, to show that a new password leaves it alone.
    CommandRun changed = run({"set-login", "--user", "ann", "--password", "third-pw"});
    EXPECT_EQ(changed.out, "Password changed for \"ann\" (" + path + ", 2 login(s)). It works at once - no restart needed.\n");
    EXPECT_EQ(run({"list-logins", "ignored"}).out, "ann  (two-step login on)\n bo \n");  // the secret survived
    EXPECT_TRUE(verify_credentials("ann", "third-pw").login);

    CommandRun removed = run({"remove-login", " bo "});
    EXPECT_EQ(removed.out, "Removed \" bo \" (" + path + ", 1 login(s) left).\n");
    EXPECT_EQ(test::read_text(dir / "admin.json").front(), '{');
    EXPECT_EQ(load_logins().size(), 1u);
}

// The cases share one folder, and none of them may create the logins file, which is checked after
// the loop.
TEST_F(LoginCommands, Failures) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"remove-login"}, "usage: vornix remove-login NAME\n"},
        {{"totp"}, "usage: vornix totp NAME\n"},
        {{"no-totp"}, "usage: vornix no-totp NAME\n"},
        {{"remove-login", "nobody"}, "There is no login \"nobody\" (vornix list-logins shows them).\n"},
        {{"totp", "nobody"}, "There is no login \"nobody\" (vornix list-logins shows them).\n"},
        {{"set-login", "--user", "", "--password", "x"}, "Both a username and a password are needed.\n"},
        {{"set-login", "--user", "ann"}, ""},  // checked below: no terminal to ask on
    };
    for (auto& c : cases) {
        CommandRun r = run(c.args);
        EXPECT_EQ(r.code, 1) << c.args.front();
        // An empty expected text marks the case whose message contains a varying reason in
        // brackets. For that one, just the fixed beginning and end are compared.
        if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
        else EXPECT_TRUE(r.err.starts_with("Cannot ask for the password here (")) << r.err;
        EXPECT_TRUE(r.err.ends_with(") - give it with --password.\n") || !c.err.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "admin.json"));
    EXPECT_EQ(run({"list-logins"}).out, "No logins yet (vornix set-login adds one).\n");

    // With --help the other options have no effect: the usage is printed, the exit code is 0 and
    // no login is written.
    CommandRun help = run({"set-login", "--user", "ann", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.starts_with("vornix set-login [--user NAME] [--password PW]   add a login"));
    EXPECT_FALSE(std::filesystem::exists(dir / "admin.json"));

    // A logins file that can't be written: the command says so and fails.
    test::EnvOverride elsewhere{{"VORN_ADMIN_FILE", (dir / "missing" / "admin.json").string()}};
    // The folder "missing" doesn't exist and the command isn't expected to create it, so the write
    // fails.
    CommandRun unwritable = run({"set-login", "--user", "ann", "--password", "pw"});
    EXPECT_EQ(unwritable.code, 1);
    EXPECT_TRUE(unwritable.err.starts_with("Couldn't write " + (dir / "missing" / "admin.json").string() + ": ")) << unwritable.err;
}

TEST_F(LoginCommands, TwoStepKeysAndUnreadableFiles) {
    run({"set-login", "--user", "ann lee", "--password", "pw"});
    CommandRun on = run({"totp", "ann lee"});
    ASSERT_EQ(on.code, 0);
    // The key stands on its own line after a blank line and four spaces. That pattern is 6
    // characters long, so adding 6 gives the key's first character, and the key runs to the next
    // line end.
    auto key_at = on.out.find("\n\n    ") + 6;
    std::string key = on.out.substr(key_at, on.out.find('\n', key_at) - key_at);
    EXPECT_EQ(key.size(), 39u);
    std::string stored = *load_logins().front().totp;
    // The printed key and the stored one are compared after decoding, because their texts may
    // differ in layout. The link below must contain the stored text as it is, with the space in
    // the name written as %20.
    EXPECT_EQ(decode_totp_secret(key), decode_totp_secret(stored));
    EXPECT_NE(on.out.find("otpauth://totp/Vorn:ann%20lee?secret=" + stored + "&issuer=Vorn"), std::string::npos);
    EXPECT_TRUE(on.out.ends_with("Signing in now asks for the 6-digit code it shows.\n"));
    run({"totp", "ann lee"});
    EXPECT_NE(*load_logins().front().totp, stored);  // a new key every time

    EXPECT_EQ(run({"no-totp", "ann lee"}).out, "Two-step login off for \"ann lee\".\n");
    // Switching it off a second time is not an error.
    EXPECT_EQ(run({"no-totp", "ann lee"}).code, 0);
    // The field is left out of the file altogether, not written as null.
    EXPECT_EQ(test::read_text(dir / "admin.json").find("totp"), std::string::npos);

    // A damaged file: the commands that change it refuse; set-login keeps it aside, never overwrites it.
    test::write_text(dir / "admin.json", "{\"logins\": [");
    CommandRun list = run({"list-logins"});
    EXPECT_EQ(list.code, 1);
    EXPECT_EQ(list.err, "Couldn't read " + (dir / "admin.json").string() + ": not valid JSON\n");
    EXPECT_EQ(run({"remove-login", "ann lee"}).code, 1);
    // The old content can't be merged, so the new file starts with bo alone, and the message tells
    // where the damaged one went. The end of that name varies, so the search stops at "bad-".
    CommandRun fresh = run({"set-login", "--user", "bo", "--password", "pw"});
    EXPECT_EQ(fresh.code, 0);
    EXPECT_NE(fresh.out.find("moved it to " + (dir / "admin.json.bad-").string()), std::string::npos);
    EXPECT_EQ(load_logins().size(), 1u);
}

// The logins file is read at every use and never set aside by the server: over an odd file the commands
// that change it refuse, and set-login moves it aside before it writes a new one.
TEST_F(LoginCommands, OddFilesAreRefusedOrSetAside) {
    // The byte E9 is é in Latin-1 but not valid UTF-8 when a quote follows it. The other text
    // passed below is valid JSON whose "logins" is an object instead of a list.
    const std::string latin1 = "{\"username\":\"Ren\xe9\",\"salt\":\"s\",\"hash\":\"h\"}";
    for (auto& odd : test::odd_store_files(latin1, R"({"logins": {"username": "ann"}})")) {
        // A new folder for each odd file, so that what one round set aside can't be taken for the
        // result of the next.
        test::TempDir folder;
        auto path = folder / "admin.json";
        test::EnvOverride here{{"VORN_ADMIN_FILE", path.string()}};
        odd.make(path);
        CommandRun list = run({"list-logins"});
        EXPECT_EQ(list.code, 1) << odd.name;
        EXPECT_TRUE(list.err.starts_with("Couldn't read " + path.string() + ": ")) << odd.name << ": " << list.err;
        EXPECT_EQ(run({"remove-login", "ann"}).code, 1) << odd.name;

        CommandRun fresh = run({"set-login", "--user", "bo", "--password", "pw"});
        EXPECT_EQ(fresh.code, 0) << odd.name << ": " << fresh.err;
        EXPECT_TRUE(test::kept_aside(path, odd)) << odd.name;
        EXPECT_EQ(load_logins().size(), 1u) << odd.name;
    }
}

// set-login asking on a terminal: the name is echoed, the passwords aren't.
TEST_F(LoginCommands, AsksOnATerminal) {
    // The child gets a new terminal as its input, output and controlling terminal, the opposite of
    // run(), which takes the terminal away.
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(PROGRAM.c_str(), "vornix", "set-login", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string all;        // everything the terminal showed
    std::size_t cursor = 0;  // where the next expected text is looked for
    // Reads until the text turns up past the cursor, then moves the cursor behind it. A repeated
    // prompt such as "Vorn password: " therefore has to be shown again and can't be matched by its
    // earlier copy.
    auto expect = [&](const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (all.find(text, cursor) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            // A wait without output lasts 100 ms and then loops, so the deadline is checked again.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(master, buf, sizeof buf);
            // Reading fails or returns nothing once the program has closed its side. The search
            // after the loop still covers what came before.
            if (n <= 0) break;
            all.append(buf, static_cast<std::size_t>(n));
        }
        auto at = all.find(text, cursor);
        if (at == std::string::npos) return false;
        cursor = at + text.size();
        return true;
    };
    // The newline plays the part of the Enter key. A failed assertion returns from this lambda,
    // not from the test.
    auto type = [&](const std::string& line) {
        ASSERT_EQ(::write(master, (line + "\n").data(), line.size() + 1), static_cast<ssize_t>(line.size() + 1));
    };
    ASSERT_TRUE(expect("Vorn username [admin]: "));
    // A name typed at the prompt loses the spaces around it, as "carol" below shows, unlike one
    // given with --user.
    type("  carol  ");
    ASSERT_TRUE(expect("Vorn password: "));
    type("");
    ASSERT_TRUE(expect("The password can't be empty - try again."));
    ASSERT_TRUE(expect("Vorn password: "));
    type("pw-one-1");
    ASSERT_TRUE(expect("Again, to confirm: "));
    // A mismatch leads back to the first password prompt, so both entries have to be typed again.
    type("pw-two-2");
    ASSERT_TRUE(expect("Those didn't match - try again."));
    ASSERT_TRUE(expect("Vorn password: "));
    type("s3cret-pw");
    ASSERT_TRUE(expect("Again, to confirm: "));
    type("s3cret-pw");
    ASSERT_TRUE(expect("Login added for \"carol\""));
    // Reads on to the end of the message, so that the check for echoed passwords covers that
    // output too.
    expect("no restart needed.");
    EXPECT_NE(all.find("carol"), std::string::npos) << all;
    // Nothing typed at a password prompt was echoed.
    for (std::string typed : {"pw-one-1", "pw-two-2", "s3cret-pw"}) EXPECT_EQ(all.find(typed), std::string::npos) << all;
    // The program is waited for before the terminal is closed, because closing it first could end
    // the program with a hangup signal.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(verify_credentials("carol", "s3cret-pw").login);
}

}  // namespace
}  // namespace vorn
