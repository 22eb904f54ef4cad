// Real programs under the allowed-programs check: outputs, exit codes, limits, time-outs, kills
// and attempts to escape the list through the driver's environment.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "runtime/lib/driver_runtime.hpp"
#include "runtime/process/exec_file.hpp"
#include "tests/support/eventually.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorn::test::eventually;

// Calls run_exec_file directly, without a driver. No thread runs io_ by itself, so a result
// arrives only while a test is running it.
class ExecFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_allowed_programs({"sh", "sleep", "head", "echo"});
        // The process id and the test name keep tests that run at the same time out of each
        // other's folder.
        folder_ = fs::temp_directory_path() / ("vorn-exec-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
    }
    void TearDown() override {
        set_allowed_programs({});
        fs::remove_all(folder_);
    }

    // Starts the request and runs the io_context until its one result arrived.
    ExecResult run(const ExecRequest& request, std::optional<StartedExec>* started_out = nullptr) {
        std::optional<ExecResult> result;
        auto started = run_exec_file(io_, request, [&](ExecResult r) { result = std::move(r); });
        // An io_context that ran out of work stays stopped, and run_one_for would return 0 at
        // once; tests that call run() several times need this.
        io_.restart();
        // Runs one handler at a time and stops as soon as the result is in. The 20 seconds apply
        // to each wait, not to the whole run; a wait in which nothing ran ends the loop.
        while (!result && io_.run_one_for(20s)) {
        }
        // Handed over only now: until the result is in, the handle has to stay alive here, since
        // dropping it ends the program.
        if (started_out) *started_out = std::move(started);
        EXPECT_TRUE(result.has_value());
        // A missing result has been recorded as a failure above; the empty ExecResult lets the
        // caller go on without reading an empty optional.
        return result.value_or(ExecResult{});
    }

    // The default limit is 1 MiB (1024 * 1024), well above what the scripts that use it write.
    static ExecRequest sh(const std::string& script, std::uint64_t max_buffer = 1048576) {
        ExecRequest r;
        r.file = "sh";
        r.args = {"-c", script};
        r.max_buffer = max_buffer;
        return r;
    }

    fs::path write_script(const std::string& name, const std::string& body) {
        fs::path path = folder_ / name;
        // The temporary stream is closed at the end of this statement, so the script is fully
        // written before anything can run it.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        // Includes the execute permission, without which the script could not be started as a
        // program.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    boost::asio::io_context io_;
    fs::path folder_;
};

TEST_F(ExecFileTest, RunsAnAllowedProgramWithItsArguments) {
    ExecRequest r;
    r.file = "echo";
    r.args = {"one", "two words"};
    r.max_buffer = 1024;
    std::optional<StartedExec> started;
    auto result = run(r, &started);
    ASSERT_TRUE(started);
    EXPECT_GT(started->pid, 0u);
    EXPECT_EQ(result.stdout_bytes, "one two words\n");
    EXPECT_EQ(result.code, 0);
    EXPECT_FALSE(result.spawn_error);
    EXPECT_FALSE(result.timed_out);
}

// Another case, an added extension, the full path of a listed program and an empty name are all
// refused. The refusal still arrives as a result through the callback, but there is no StartedExec
// and no exit code because nothing ran.
TEST_F(ExecFileTest, RefusesNamesNotInTheListByteForByte) {
    for (const char* file : {"SH", "sh.exe", "/bin/sh", "cat", ""}) {
        ExecRequest r;
        r.file = file;
        std::optional<StartedExec> started;
        auto result = run(r, &started);
        EXPECT_FALSE(started) << file;
        EXPECT_EQ(result.spawn_error, "EACCES") << file;
        EXPECT_EQ(result.spawn_errno, -13) << file;
        EXPECT_FALSE(result.code) << file;
    }
}

TEST_F(ExecFileTest, ReportsExitCodeAndStandardError) {
    auto result = run(sh("echo out; echo oops >&2; exit 3"));
    EXPECT_EQ(result.stdout_bytes, "out\n");
    EXPECT_EQ(result.stderr_bytes, "oops\n");
    EXPECT_EQ(result.code, 3);
}

// Exactly 100000 bytes pass without a mark. With 100001 the output is cut to 100000 and the mark
// names the stream that went over.
TEST_F(ExecFileTest, MaxBufferExactlyAtAndOverTheLimit) {
    struct Case {
        std::string script;
        std::size_t stdout_size, stderr_size;
        std::optional<std::string> mark;
    };
    const Case cases[] = {
        {"head -c 100000 /dev/zero", 100000, 0, std::nullopt},
        {"head -c 100001 /dev/zero", 100000, 0, "stdout"},
        {"head -c 100001 /dev/zero >&2", 0, 100000, "stderr"},
        // A writer without end is stopped at the limit, not read into memory until a time-out.
        {"while :; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; done", 100000, 0, "stdout"},
    };
    for (auto& c : cases) {
        auto result = run(sh(c.script, 100000));
        EXPECT_EQ(result.stdout_bytes.size(), c.stdout_size) << c.script;
        EXPECT_EQ(result.stderr_bytes.size(), c.stderr_size) << c.script;
        EXPECT_EQ(result.max_buffer, c.mark) << c.script;
        // A program stopped at the limit reports code 1, whatever it might have exited with by
        // itself.
        if (c.mark) EXPECT_EQ(result.code, 1) << c.script;
        else EXPECT_EQ(result.code, 0) << c.script;
    }
}

TEST_F(ExecFileTest, TimeOutEndsTheProgramWithEmptyOutputsAndCodeOne) {
    // The shell prints before it sleeps, so the empty stdout below shows that a time-out discards
    // output already written, unlike the buffer limit, which keeps the part that fits.
    auto r = sh("echo started; sleep 5");
    r.timeout_ms = 100;
    auto begin = std::chrono::steady_clock::now();
    auto result = run(r);
    // Must stay below the 5 seconds of the sleep. sleep may run as a child of the shell and hold
    // the same pipe open, so ending the shell alone could leave the reader waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.stdout_bytes, "");
    EXPECT_FALSE(result.max_buffer);
}

TEST_F(ExecFileTest, KillEndsTheProgramAndOnlyKnownSignalsAreAccepted) {
    ExecRequest r;
    r.file = "sleep";
    r.args = {"5"};
    r.max_buffer = 1024;
    std::optional<ExecResult> result;
    auto started = run_exec_file(io_, r, [&](ExecResult x) { result = std::move(x); });
    ASSERT_TRUE(started);
    // Neither a real signal outside the accepted ones nor a name without its SIG prefix is taken,
    // and both leave the program running for the SIGTERM that follows.
    EXPECT_FALSE(started->handle.kill("SIGSTOP"));
    EXPECT_FALSE(started->handle.kill("TERM"));
    EXPECT_TRUE(started->handle.kill("SIGTERM"));
    while (!result && io_.run_one_for(10s)) {
    }
    ASSERT_TRUE(result);
    // Ending by a signal is reported as code 1, the same as a time-out; only timed_out tells the
    // two apart.
    EXPECT_EQ(result->code, 1);
    EXPECT_FALSE(result->timed_out);
    EXPECT_FALSE(started->handle.kill("SIGKILL"));  // the process is gone
}

TEST_F(ExecFileTest, DroppingTheHandleEndsARunningProgram) {
    ExecRequest r;
    r.file = "sleep";
    r.args = {"30"};
    bool posted = false;
    auto started = run_exec_file(io_, r, [&](ExecResult) { posted = true; });
    ASSERT_TRUE(started);
    // Copied first, because reset() below destroys the object that holds it.
    pid_t pid = static_cast<pid_t>(started->pid);
    // Signal 0 sends nothing and only checks that the pid exists. A process that has ended but is
    // not yet reaped still counts, so the later -1 proves the reaping too.
    EXPECT_EQ(::kill(pid, 0), 0);
    started.reset();
    // Ended and reaped: the pid is gone.
    auto until = std::chrono::steady_clock::now() + 10s;
    // Runs io_ in short slices between the checks, so that any handler that takes part in ending
    // the program gets its turn.
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) {
        io_.restart();
        io_.run_for(5ms);
    }
    EXPECT_EQ(::kill(pid, 0), -1);
    io_.restart();
    io_.poll();  // whatever the ending left to run
    // Dropping the handle also gives up the result: the callback is not called.
    EXPECT_FALSE(posted);
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) == -1; }));  // ended and reaped in the background
}

TEST_F(ExecFileTest, SpawnFailuresCarryNodeCodes) {
    auto r = sh("true");
    // sh itself exists and is allowed; the missing working directory alone makes the start fail,
    // with ENOENT, negated to -2.
    r.cwd = (folder_ / "missing").string();
    auto missing_cwd = run(r);
    EXPECT_EQ(missing_cwd.spawn_error, "ENOENT");
    EXPECT_EQ(missing_cwd.spawn_errno, -2);

    // A listed name passes the check, so the failure is ENOENT from the search and not the EACCES
    // of a refusal.
    set_allowed_programs({"no-such-program-here"});
    ExecRequest absent;
    absent.file = "no-such-program-here";
    auto not_found = run(absent);
    EXPECT_EQ(not_found.spawn_error, "ENOENT");
}

TEST_F(ExecFileTest, DriverEnvironmentAddsVariablesButCannotRedirectTheProgram) {
    // A fake "sh" and an unlisted-but-named program in a folder the driver points PATH at.
    write_script("sh", "echo fake");
    write_script("tool", "echo fake tool");
    ::setenv("VORN_EXEC_TEST_INHERITED", "kept", 1);

    // ${NAME-none} prints "none" only when the variable is unset, not when it is empty, so the
    // last two fields show that the loader variables did not reach the program.
    auto r = sh("echo \"$PATH|$EXTRA|$VORN_EXEC_TEST_INHERITED|${LD_PRELOAD-none}|${LD_LIBRARY_PATH-none}\"");
    // PATH is passed on to the program but does not decide which "sh" starts; otherwise the output
    // would be "fake". The last name contains "=": written as name=value it would read as
    // GCONV_PATH with the value "x=y".
    r.env = {{"PATH", folder_.string()},
             {"EXTRA", "added"},
             {"LD_PRELOAD", (folder_ / "evil.so").string()},
             {"LD_LIBRARY_PATH", folder_.string()},
             {"GCONV_PATH=x", "y"}};
    auto result = run(r);
    EXPECT_EQ(result.stdout_bytes, folder_.string() + "|added|kept|none|none\n");
    EXPECT_EQ(result.stderr_bytes, "");
    EXPECT_EQ(result.code, 0);

    // The script exists only in folder_, which is both the driver's PATH and the working
    // directory. ENOENT shows that neither is searched, even for a listed name.
    set_allowed_programs({"tool"});
    ExecRequest tool;
    tool.file = "tool";
    tool.env = {{"PATH", folder_.string()}};
    tool.cwd = folder_.string();
    EXPECT_EQ(run(tool).spawn_error, "ENOENT");
    ::unsetenv("VORN_EXEC_TEST_INHERITED");
}

TEST_F(ExecFileTest, ReadsBothOutputsAtOnce) {
    // Fills the stderr pipe while stdout is still open: a reader taking one output at a time hangs.
    auto result = run(sh("head -c 300000 /dev/zero >&2; echo done"));
    // All 300000 bytes arrive because they stay below the 1048576 limit that sh() sets by default.
    EXPECT_EQ(result.stderr_bytes.size(), 300000u);
    EXPECT_EQ(result.stdout_bytes, "done\n");
}

}  // namespace
}  // namespace vorn
