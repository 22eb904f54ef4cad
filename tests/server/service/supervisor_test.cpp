// The supervisor with stand-in servers: small shell scripts that exit, keep running, or ignore SIGTERM.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "server/service/service_files.hpp"
#include "server/service/service_run.hpp"
#include "tests/server/service/service_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace vorn {
namespace {

using namespace vorn::test;
using Clock = std::chrono::steady_clock;

// Runs the supervisor on a thread of its own while the test thread watches. The observer appends
// to `seen` under `mutex`; a test polls with `count` or the log, calls `stop.notify()`, joins
// through `finish()` and then examines the steps. The join has to come before the fixture's
// members are destroyed, because the thread uses `stop`, `timing`, `mutex` and `seen` through
// `this`.
class Supervisor : public ::testing::Test {
protected:
    // `at` is taken inside the observer call, so the gap between two steps isn't distorted by how
    // often the test thread polls.
    struct Seen {
        SupervisorStep step;
        int pid;
        Clock::time_point at;
    };

    // A stand-in for the server: `body` is the script's text after the shebang.
    SupervisedProgram child(const std::string& body) {
        // The script needs its execute bits to be started directly through its shebang. Its
        // arguments come back as `$*`, which lets a test see what the supervisor passed on.
        write_file(temp / "server.sh", "#!/bin/sh\n" + body + "\n", fs::perms(0755));
        return SupervisedProgram{temp / "server.sh", {"--port", "9000"}, temp.path(), temp / "vorn.log"};
    }

    void run(const SupervisedProgram& program) {
        // `program` is captured by value because callers pass a temporary that is gone long before
        // the thread ends.
        runner = std::thread([this, program] {
            supervise(program, stop, timing, [this](SupervisorStep step, int pid) {
                std::lock_guard lock(mutex);
                seen.push_back({step, pid, Clock::now()});
            });
            std::lock_guard lock(mutex);
            returned = true;
        });
    }
    void finish() {
        // Joining a thread twice throws, and a test may never have started one. The check lets
        // `TearDown` call this again after a test has already joined.
        if (runner.joinable()) runner.join();
    }
    void TearDown() override {
        // The stop comes before the join: when an assertion ends a test early, a looping script
        // would otherwise keep the supervisor, and so the join, waiting forever.
        stop.notify();
        finish();
    }

    std::size_t count(SupervisorStep step) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (auto& s : seen) n += s.step == step;
        return n;
    }
    // Returns a copy, so callers can index it without holding the lock while the supervisor may
    // still be appending.
    std::vector<Seen> steps() {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::string log() { return read_file(temp / "vorn.log"); }
    bool log_has(const std::string& text) { return log().find(text) != std::string::npos; }

    TempDir temp;
    StopSignal stop;
    // A loaded machine may take its time to run a server's SIGTERM trap: the grace is generous.
    SupervisorTiming timing{std::chrono::milliseconds(500), std::chrono::milliseconds(300), std::chrono::seconds(20)};
    std::mutex mutex;
    std::vector<Seen> seen;
    bool returned = false;
    std::thread runner;
};

TEST_F(Supervisor, RestartsAnExitedServerAfterTheDelayAndKeepsAppendingToTheLog) {
    // Text already in the log shows whether the supervisor appends to the file or starts it
    // afresh.
    write_file(temp / "vorn.log", "earlier\n");
    run(child("echo \"run $* in $(pwd)\"; echo oops >&2; exit 3"));
    // Waiting for the second exit, not just the second start, means both runs have written their
    // lines before the log is compared.
    ASSERT_TRUE(eventually([&] { return count(SupervisorStep::Started) >= 2 && count(SupervisorStep::Exited) >= 2; },
                           std::chrono::seconds(20)));
    stop.notify();
    finish();

    auto all = steps();
    // Must stop the test here if it fails, since the lines below index the first three steps.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0].step, SupervisorStep::Started);
    EXPECT_EQ(all[1].step, SupervisorStep::Exited);
    EXPECT_EQ(all[2].step, SupervisorStep::Started);
    // Seen before the delay begins and after it ends, on the supervisor's own clock.
    EXPECT_GE(all[2].at - all[1].at, timing.restart_delay);
    const std::string line = "run --port 9000 in " + temp.path().string() + "\noops\n";
    // `rfind(text, 0) == 0` asks whether the log starts with the text. A third run may already
    // have begun before the stop, so anything after the first two runs is allowed.
    EXPECT_EQ(log().rfind("earlier\n" + line + line, 0), 0u) << log();
    EXPECT_EQ(mode_of(temp / "vorn.log"), fs::perms(0600));
}

TEST_F(Supervisor, StopDuringTheRestartDelayStartsNoNewServer) {
    // With an hour's delay no second start can come by itself during the test, and `finish()`
    // returns soon only if the stop interrupts the wait. It is set before `run` because the
    // supervisor thread uses `timing` from then on.
    timing.restart_delay = std::chrono::hours(1);
    run(child("exit 0"));
    ASSERT_TRUE(eventually([&] { return count(SupervisorStep::Exited) == 1; }, std::chrono::seconds(20)));
    stop.notify();
    finish();
    EXPECT_EQ(count(SupervisorStep::Started), 1u);
}

TEST_F(Supervisor, StopWhileRunningEndsTheServerWithSigterm) {
    // The script prints "up" after setting its trap, so a SIGTERM sent once that line is logged
    // can't arrive while the default action still applies. The shell runs a trap only when its
    // current command ends, hence the short sleeps.
    run(child("trap 'echo got TERM; exit 0' TERM\necho up\nwhile :; do sleep 0.05; done"));
    ASSERT_TRUE(eventually([&] { return log_has("up\n"); }, std::chrono::seconds(20)));
    stop.notify();
    finish();
    EXPECT_EQ(steps().back().step, SupervisorStep::Terminated);
    EXPECT_TRUE(log_has("got TERM\n")) << log();
    EXPECT_EQ(count(SupervisorStep::Started), 1u);
}

TEST_F(Supervisor, AServerThatIgnoresSigtermIsKilled) {
    // `trap ''` makes the shell ignore SIGTERM, so the whole grace passes before the kill. The
    // fixture's 20 seconds would only make the test slow.
    timing.stop_grace = std::chrono::milliseconds(200);
    run(child("trap '' TERM\necho up\nwhile :; do sleep 0.05; done"));
    ASSERT_TRUE(eventually([&] { return log_has("up\n"); }, std::chrono::seconds(20)));
    stop.notify();
    finish();
    EXPECT_EQ(steps().back().step, SupervisorStep::Killed);
}

TEST_F(Supervisor, AServerThatCannotStartEndsTheService) {
    // Called on the test's own thread, so the observer needs no lock. Nothing notifies `stop`: if
    // a failed start were retried, this call would not return.
    supervise(SupervisedProgram{temp / "missing", {}, temp.path(), temp / "vorn.log"}, stop, timing,
              [this](SupervisorStep step, int pid) { seen.push_back({step, pid, Clock::now()}); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].step, SupervisorStep::StartFailed);
}

// The restart delay is this wait: it lasts the whole limit on the clock the tests read. poll counts
// whole milliseconds, and a wait rounded down once restarted a server a fraction of a millisecond early.
TEST(StopSignalWait, WithoutAStopItWaitsTheWholeLimit) {
    StopSignal stop;
    for (auto limit : {std::chrono::milliseconds(1), std::chrono::milliseconds(7), std::chrono::milliseconds(300)}) {
        auto began = Clock::now();
        EXPECT_FALSE(stop.wait_for(limit));
        EXPECT_GE(Clock::now() - began, limit) << limit.count() << " ms";
    }
    stop.notify();
    // The notification came before this wait and still counts, so the call returns at once instead
    // of after an hour.
    EXPECT_TRUE(stop.wait_for(std::chrono::hours(1)));
}

TEST(ServiceChild, PortFileTextIsPassedOnTrimmedAndUnchecked) {
    TempDir data;
    struct Case {
        std::optional<std::string> file;
        std::string port;
    } cases[] = {
        {" 9000 \n", "9000"},
        {std::nullopt, "8090"},
        {"abc", "abc"},
        {"\xff\xfe", "8090"},  // not text
    };
    for (auto& c : cases) {
        // Clears the file of the previous case, so the one without a file really finds none.
        // Removing a missing file is not an error.
        fs::remove(data / "port");
        if (c.file) write_file(data / "port", *c.file);
        auto program = service_child("/opt/vornix/vornix", data.path());
        EXPECT_EQ(program.args, (std::vector<std::string>{"--port", c.port})) << c.file.value_or("(none)");
        EXPECT_EQ(program.working_folder, data.path());
        EXPECT_EQ(program.log_path, data / "vorn.log");
    }
}

// systemd sets INVOCATION_ID for the services it starts. The test clears it first because the test
// run may itself be inside a systemd unit. The refusal comes before a log file is created.
TEST(ServiceDispatch, StartedByHandItRefuses) {
    ::unsetenv("INVOCATION_ID");
    TempDir data;
    EXPECT_EQ(service_dispatch(data.path()), "not started by systemd as a service: INVOCATION_ID is not set");
    EXPECT_FALSE(fs::exists(data / "vorn.log"));
}

}  // namespace
}  // namespace vorn
