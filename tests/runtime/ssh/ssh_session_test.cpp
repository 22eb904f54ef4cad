// The SSH client against a real OpenSSH server on loopback: sign-in by password and by key,
// exec channels with their outputs, exit codes and signals, the failures drivers see, and the
// host key check (first use stored, a changed key refused, a driver's own verifier).
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/ssh/ssh_known_hosts.hpp"
#include "runtime/ssh/ssh_session.hpp"
#include "tests/fixtures/ssh/sshd_peer.hpp"
#include "tests/support/in_child.hpp"

namespace vorn {
namespace {

using namespace vorn::test;
using namespace std::chrono_literals;

// Drives SshClient directly on an io_context that the test thread runs itself, so events_ needs no
// lock. open() creates a client whose callback appends to events_, run_until() turns the loop
// until a condition on those events holds, and the small helpers search or summarize them. Server
// and keys are shared by the whole suite, while the known-hosts file and the event list belong to
// one test. Two tests replace the shared callback with their own: one runs in a child process, the
// other acknowledges output late.
class SshSessionTest : public ::testing::Test {
protected:
    // The result is kept in ready_ and each SetUp() turns a false one into a skip, so without the
    // user neither keys nor server are created.
    static void SetUpTestSuite() {
        ready_ = SshdPeer::prepare_user();
        if (!ready_) return;
        folder_ = fs::temp_directory_path() / ("vorn-ssh-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        keys_ = std::make_unique<SshKeys>(folder_);
        server_ = std::make_unique<SshdPeer>(folder_, "host_key");
    }
    static void TearDownTestSuite() {
        // The server goes before the folder it was started from is deleted.
        server_.reset();
        keys_.reset();
        if (!folder_.empty()) fs::remove_all(folder_);
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
        // One file per test name, and any leftover is removed, so every test meets the server's
        // key as a first use.
        known_hosts_ = folder_ / ("known_hosts_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove(known_hosts_);
        set_ssh_known_hosts_path(known_hosts_);
    }

    // Port 0 stands for the shared server. No credentials are filled in; each test adds those it
    // is about.
    SshConfig config(unsigned short port = 0) const {
        SshConfig c;
        c.host = "127.0.0.1";
        c.port = port ? port : server_->port();
        c.username = kSshUser;
        c.ready_timeout = 10s;
        return c;
    }

    // In "client = open(...)" the old client still exists while the new one is built, and both
    // report to events_. The old one must therefore be closed or aborted first, or its events
    // could mix with the new client's.
    std::unique_ptr<SshClient> open(SshConfig c) {
        events_.clear();
        return std::make_unique<SshClient>(io_, std::move(c), [this](SshEvent e) { events_.push_back(std::move(e)); });
    }

    // Newest match first. The pointer leads into events_, so it is good only until another event
    // is appended or the list is cleared.
    template <class T>
    const T* last() const {
        for (auto it = events_.rbegin(); it != events_.rend(); ++it)
            if (auto* v = std::get_if<T>(&it->value)) return v;
        return nullptr;
    }
    template <class T>
    bool seen() const { return last<T>() != nullptr; }

    // Runs the io_context until pred holds (or 60 s pass).
    bool run_until(const std::function<bool()>& pred) {
        // An io_context that ran out of work stays stopped and would run nothing more; restart()
        // lets one test call run_until() repeatedly.
        io_.restart();
        auto until = std::chrono::steady_clock::now() + 60s;
        while (!pred() && std::chrono::steady_clock::now() < until) io_.run_one_for(100ms);
        // Asked once more, so a condition met by the very last handler still counts as success.
        return pred();
    }
    bool run_until_closed() { return run_until([&] { return seen<SshClose>(); }); }

    // The placeholder keeps comparisons and failure messages usable when no error event came.
    std::string error_text() const { return seen<SshError>() ? last<SshError>()->message : "(no error)"; }

    // The events so far in short, for failure messages.
    std::string trace() const {
        // For example " exec1 data1:4 data1e:4 exit1": the number is the channel, "e" marks
        // stderr, and the size follows the colon. Other events show only their index in the
        // variant.
        std::string out;
        for (auto& e : events_) {
            if (auto* s = std::get_if<SshExecStarted>(&e.value)) out += " exec" + std::to_string(s->channel) + (s->error ? "!" + *s->error : "");
            else if (auto* d = std::get_if<SshData>(&e.value)) out += " data" + std::to_string(d->channel) + (d->is_stderr ? "e" : "") + ":" + std::to_string(d->bytes.size());
            else if (auto* x = std::get_if<SshExit>(&e.value)) out += " exit" + std::to_string(x->channel);
            else out += " #" + std::to_string(e.value.index());
        }
        return out;
    }

    // Cheap enough to ask after every event (outcome() copies all output).
    bool exited(std::uint32_t channel) const {
        for (auto& e : events_)
            if (auto* x = std::get_if<SshExit>(&e.value); x && x->channel == channel) return true;
        return false;
    }

    // Stdout and stderr of one channel, and its exit.
    struct Outcome {
        std::string out, err;
        // Points into events_ like last() does, and stays null while the channel has not exited.
        const SshExit* exit = nullptr;
    };
    // Joins the channel's pieces in order of arrival, since one output may come in several events
    // and channels interleave.
    Outcome outcome(std::uint32_t channel) const {
        Outcome o;
        for (auto& e : events_) {
            if (auto* d = std::get_if<SshData>(&e.value); d && d->channel == channel) (d->is_stderr ? o.err : o.out) += d->bytes;
            if (auto* x = std::get_if<SshExit>(&e.value); x && x->channel == channel) o.exit = x;
        }
        return o;
    }

    // Static because SetUpTestSuite() runs before any fixture object exists.
    static inline bool ready_ = false;
    static inline fs::path folder_;
    static inline std::unique_ptr<SshKeys> keys_;
    static inline std::unique_ptr<SshdPeer> server_;
    fs::path known_hosts_;
    // The clients are locals of the test bodies, so they are gone before this context and the
    // event list their callback writes to.
    boost::asio::io_context io_;
    std::vector<SshEvent> events_;
};

TEST_F(SshSessionTest, PasswordSignInRunsCommandsQueuedBeforeReady) {
    auto c = config();
    c.password = kSshPassword;
    auto client = open(c);
    client->exec(1, "echo out; echo err >&2; exit 3");
    client->exec(2, "printf only-err >&2");
    // The shell kills itself, which gives an exit that carries a signal and no code.
    client->exec(3, "kill -TERM $$");
    client->exec(4, "head -c 2000000 /dev/zero");
    // Channels may finish in any order, so all four are awaited. exited() is used because channel
    // 4 brings 2000000 bytes that outcome() would copy on every check.
    ASSERT_TRUE(run_until([&] { return exited(4) && exited(3) && exited(2) && exited(1); }))
        << error_text() << trace();
    // The commands were handed over before sign-in, yet nothing about them may be reported ahead
    // of ready.
    ASSERT_TRUE(std::holds_alternative<SshReady>(events_.front().value));

    auto first = outcome(1);
    EXPECT_EQ(first.out, "out\n");
    EXPECT_EQ(first.err, "err\n");
    EXPECT_EQ(first.exit->code, 3u);
    EXPECT_FALSE(first.exit->signal);

    auto second = outcome(2);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "only-err");
    EXPECT_EQ(second.exit->code, 0u);

    auto third = outcome(3);
    EXPECT_FALSE(third.exit->code);
    EXPECT_EQ(third.exit->signal, "TERM");

    EXPECT_EQ(outcome(4).out.size(), 2000000u);  // more than one receive window

    // Each channel's start comes before its first data.
    for (std::uint32_t ch : {1u, 2u, 3u, 4u}) {
        // Walks the events in order of arrival, so data that came before its channel's start finds
        // the flag still false.
        bool started = false;
        for (auto& e : events_) {
            if (auto* s = std::get_if<SshExecStarted>(&e.value); s && s->channel == ch) {
                EXPECT_FALSE(s->error);
                started = true;
            }
            if (auto* d = std::get_if<SshData>(&e.value); d && d->channel == ch) {
                EXPECT_TRUE(started) << ch;
            }
        }
    }

    client->end();
    client->exec(5, "true");  // after the end: never runs
    // Ending the session on request has to lead to a close with no error event, and the late
    // command must leave no exit behind.
    ASSERT_TRUE(run_until_closed());
    EXPECT_FALSE(outcome(5).exit);
    EXPECT_FALSE(seen<SshError>());
}

TEST_F(SshSessionTest, SignInOutcomes) {
    struct Case {
        const char* name;
        // An empty optional means the field is not set on the config at all, which differs from an
        // empty string.
        std::optional<std::string> key;
        std::optional<std::string> passphrase;
        std::optional<std::string> password;
        std::string expect;  // "" for ready, else the start of the error
    };
    // Three groups: keys that sign in, keys that can't be parsed, and credentials the server turns
    // down. The parse failures are matched only up to the colon, since the reason after it varies.
    const Case cases[] = {
        {"client key", keys_->private_key("client"), {}, {}, ""},
        {"rsa pem key", keys_->private_key("pem"), {}, {}, ""},
        {"encrypted key", keys_->private_key("locked"), "secret", {}, ""},
        {"encrypted key without passphrase", keys_->private_key("locked"), {}, {}, "Cannot parse privateKey: "},
        {"encrypted key wrong passphrase", keys_->private_key("locked"), "wrong", {}, "Cannot parse privateKey: "},
        {"not a key", std::string("hello"), {}, {}, "Cannot parse privateKey: "},
        // The key is refused and the right password is not tried.
        {"refused key then password", keys_->private_key("other"), {}, kSshPassword,
         "All configured authentication methods failed"},
        {"wrong password", {}, {}, std::string("wrong"), "All configured authentication methods failed"},
        {"no password", {}, {}, {}, "All configured authentication methods failed"},
    };
    for (auto& k : cases) {
        auto c = config();
        c.private_key = k.key;
        c.passphrase = k.passphrase;
        c.password = k.password;
        auto client = open(c);
        // Waiting for either event lets a case that goes the wrong way fail at once instead of
        // running into the time limit.
        ASSERT_TRUE(run_until([&] { return seen<SshReady>() || seen<SshClose>(); })) << k.name;
        if (k.expect.empty()) {
            EXPECT_TRUE(seen<SshReady>()) << k.name << ": " << error_text();
        } else {
            // rfind with position 0 tests for a prefix.
            EXPECT_EQ(error_text().rfind(k.expect, 0), 0u) << k.name << ": " << error_text();
            ASSERT_TRUE(seen<SshClose>()) << k.name;
            // The close has to be the last event, after the error.
            EXPECT_TRUE(std::holds_alternative<SshClose>(events_.back().value)) << k.name;
        }
        // A session that signed in is still open here and would otherwise go on into the next
        // case.
        client->abort();
    }
}

TEST_F(SshSessionTest, ConnectFailuresAndReadyTimeout) {
    // Nothing listens on a port that was just free.
    auto closed = config(free_loopback_port());
    // Kept for the expected message, which names the port that was tried.
    auto port = closed.port;
    auto client = open(closed);
    ASSERT_TRUE(run_until_closed());
    EXPECT_EQ(error_text(), "connect ECONNREFUSED 127.0.0.1:" + std::to_string(port));

    // A listener that accepts and never speaks.
    boost::asio::ip::tcp::acceptor silent(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Holds the accepted connection open. If it were closed, the client would see a disconnect and
    // not a silence that has to time out.
    boost::asio::ip::tcp::socket held(io_);
    // Runs on the same io_context as the client, so the accept completes inside
    // run_until_closed().
    silent.async_accept(held, [](boost::system::error_code) {});
    auto c = config(silent.local_endpoint().port());
    c.password = kSshPassword;
    c.ready_timeout = 300ms;
    auto begin = std::chrono::steady_clock::now();
    client = open(c);
    ASSERT_TRUE(run_until_closed());
    EXPECT_EQ(error_text(), "Timed out while waiting for handshake");
    // Well below the 10 s that config() sets, so it was the 300 ms limit that ended the attempt.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);

    auto unknown = config();
    // The .invalid top-level domain is reserved and never resolves.
    unknown.host = "no-such-host.invalid";
    client = open(unknown);
    ASSERT_TRUE(run_until_closed());
    EXPECT_EQ(error_text(), "connect ENOTFOUND no-such-host.invalid:" + std::to_string(unknown.port));
}

// With one file descriptor left, the TCP connect still gets its socket but nothing more: that
// session fails with an error and the process goes on.
TEST_F(SshSessionTest, OutOfFileDescriptorsFailsOnlyThatSession) {
    auto c = config();
    c.password = kSshPassword;
    // Using up the descriptors happens in a child process, which has its own loop and event list;
    // only the resulting text comes back.
    std::string answer = in_child([&] {
        boost::asio::io_context io;
        std::vector<SshEvent> events;
        auto closed = [&] { return !events.empty() && events.back().is_close(); };
        auto run = [&](SshConfig cfg) {
            events.clear();
            // Local to one run, so the client and its sockets are gone before the next run starts
            // or the descriptors are used up.
            SshClient client(io, std::move(cfg), [&](SshEvent e) { events.push_back(std::move(e)); });
            io.restart();
            auto until = std::chrono::steady_clock::now() + 30s;
            while (!closed() && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
        };
        run(config(free_loopback_port()));  // the resolver and the reactor exist before the table fills
        leave_file_descriptors(1);
        run(c);
        // Told apart from "no error" below, so the failure message shows whether the session hung
        // or closed without giving a reason.
        if (!closed()) return std::string("no close");
        for (auto& e : events)
            if (auto* error = std::get_if<SshError>(&e.value)) return error->message;
        return std::string("no error");
    });
    // Only the start is compared; what follows is the reason for that failure.
    EXPECT_EQ(answer.rfind("Cannot watch the SSH socket: ", 0), 0u) << answer;
}

// A slow driver: it handles nothing while output keeps coming and catches up only once its loop
// has had nothing to do for 200 ms. What waits for it stays bounded, and every byte still
// arrives, in order, before the exit.
TEST_F(SshSessionTest, OutputWaitsWhileTheDriverIsBehind) {
    constexpr std::size_t kBacklogLimit = 8u << 20;
    // 22888896 bytes in all, about 2.7 times the limit, so the session has to pause and resume at
    // least twice before everything is through.
    constexpr int kLines = 3000000;  // about 21 MB
    auto c = config();
    c.password = kSshPassword;
    std::string out;
    // Sizes of the chunks received and not yet acknowledged, oldest first; unhandled is their sum.
    std::deque<std::size_t> unhandled_chunks;
    std::size_t unhandled = 0, most_unhandled = 0;
    bool exited = false, closed = false;
    // Takes the output without calling handled(), which is what makes this driver slow. Data after
    // the exit is a failure.
    SshClient client(io_, c, [&](SshEvent e) {
        if (auto* d = std::get_if<SshData>(&e.value)) {
            EXPECT_FALSE(exited);
            out += d->bytes;
            unhandled_chunks.push_back(d->bytes.size());
            unhandled += d->bytes.size();
            most_unhandled = std::max(most_unhandled, unhandled);
        }
        if (std::holds_alternative<SshExit>(e.value)) exited = true;
        if (e.is_close()) closed = true;
    });
    // Acknowledges each chunk on channel 1 with exactly the size it arrived with, which brings
    // unhandled back to 0.
    auto catch_up = [&] {
        for (; !unhandled_chunks.empty(); unhandled_chunks.pop_front()) {
            unhandled -= unhandled_chunks.front();
            client.handled(1, unhandled_chunks.front());
        }
    };
    client.exec(1, "seq 1 " + std::to_string(kLines));
    io_.restart();
    auto until = std::chrono::steady_clock::now() + 60s;
    int idle_turns = 0;
    while (!exited && !closed && std::chrono::steady_clock::now() < until) {
        // A turn in which no handler ran for 20 ms counts as idle and any handler resets the
        // count, so 10 in a row make the 200 ms. Beyond 10 the count no longer matches, so one
        // quiet spell triggers one catch-up.
        idle_turns = io_.run_one_for(20ms) == 0 ? idle_turns + 1 : 0;
        // Past the limit by far the session never stopped: catch up, so memory stays in reason.
        if (idle_turns == 10 || unhandled > kBacklogLimit + (1u << 20)) catch_up();
    }
    ASSERT_TRUE(exited) << error_text();
    // Allows 65536 bytes on top of the limit, 8454144 in all, since a pause needn't fall exactly
    // on it.
    EXPECT_LE(most_unhandled, kBacklogLimit + 65536);
    std::string expected;
    expected.reserve(out.size());
    for (int i = 1; i <= kLines; ++i) (expected += std::to_string(i)) += '\n';
    EXPECT_EQ(out.size(), expected.size());
    // Compared as a bool, because EXPECT_EQ would print both strings of some 22 MB on a mismatch.
    EXPECT_TRUE(out == expected);
}

TEST_F(SshSessionTest, FirstUseIsStoredAndAChangedHostKeyIsRefused) {
    auto c = config();
    c.password = kSshPassword;
    auto client = open(c);
    ASSERT_TRUE(run_until([&] { return seen<SshReady>() || seen<SshClose>(); }));
    ASSERT_TRUE(seen<SshReady>()) << error_text();
    client->abort();
    std::string stored = read_text(known_hosts_);
    // A host on a port other than 22 is stored as "[host]:port", followed by key type and key.
    EXPECT_EQ(stored.rfind("[127.0.0.1]:" + std::to_string(server_->port()) + " ssh-ed25519 ", 0), 0u) << stored;

    client = open(c);  // same key: trusted
    ASSERT_TRUE(run_until([&] { return seen<SshReady>() || seen<SshClose>(); }));
    EXPECT_TRUE(seen<SshReady>()) << error_text();
    client->abort();

    // Another machine answers on the same address.
    unsigned short port = server_->port();
    server_.reset();
    {
        // The block ends the impostor's life, which frees the port for the real server again.
        SshdPeer impostor(folder_, "impostor_key", port);
        client = open(c);
        ASSERT_TRUE(run_until_closed());
        EXPECT_NE(error_text().find("has changed"), std::string::npos) << error_text();
        EXPECT_NE(error_text().find("[127.0.0.1]:" + std::to_string(port)), std::string::npos) << error_text();
        // The refusal has to come from the host key check, not from a sign-in attempt with the
        // other machine.
        EXPECT_EQ(error_text().find("authentication"), std::string::npos);
        // A refused key must not replace the stored one.
        EXPECT_EQ(read_text(known_hosts_), stored);

        // The driver's own verifier decides instead of the stored key.
        for (bool accept : {true, false}) {
            // A copy, so that c keeps relying on the known-hosts file.
            auto v = c;
            v.driver_verifies_host = true;
            v.host_hash = "sha256";
            client = open(v);
            ASSERT_TRUE(run_until([&] { return seen<SshHostKey>() || seen<SshClose>(); }));
            ASSERT_TRUE(seen<SshHostKey>()) << error_text();
            // The key arrives as the SHA-256 hash asked for, 32 bytes written as 64 hex digits.
            EXPECT_EQ(last<SshHostKey>()->key.size(), 64u);
            EXPECT_TRUE(last<SshHostKey>()->hashed);
            // The client has reported the key and now needs this answer; ready or the denial is
            // awaited only afterwards.
            client->host_verdict(accept);
            ASSERT_TRUE(run_until([&] { return seen<SshReady>() || seen<SshClose>(); }));
            if (accept) EXPECT_TRUE(seen<SshReady>()) << error_text();
            else EXPECT_EQ(error_text(), "Host denied (verification failed)");
            client->abort();
        }
    }
    // The other tests share server_ and config() reads its port, so the real server has to be back
    // before this test ends.
    server_ = std::make_unique<SshdPeer>(folder_, "host_key", port);
}

// Names are given without "SIG". One outside the known set comes back wrapped as Custom("..."),
// quotes included.
TEST(SshSignalName, KnownNamesAndCustomOnes) {
    EXPECT_EQ(ssh_signal_name("TERM"), "TERM");
    EXPECT_EQ(ssh_signal_name("USR1"), "USR1");
    EXPECT_EQ(ssh_signal_name("USR2"), "Custom(\"USR2\")");
}

}  // namespace
}  // namespace vorn
