// child_process.execFile as drivers use it: results reach the driver's states, refusals reach the
// instance's errors, and Node's error shapes hold.
#include <gtest/gtest.h>

#include "runtime/lib/driver_runtime.hpp"
#include "tests/runtime/host/driver_support.hpp"

namespace vorn {
namespace {

using namespace vorn::test;

// Each action runs one execFile and stores what the callback saw under the action's name.
const char* kDriver = R"JS(
const { execFile } = require("child_process");
module.exports.create = function (ctx) {
  function record(name) {
    return (err, stdout, stderr) => ctx.setState(name, {
      err: err ? { name: err.name, message: err.message, code: err.code, errno: err.errno, killed: err.killed,
                   syscall: err.syscall, cmd: err.cmd } : null,
      stdoutLength: stdout.length,
      stdout: typeof stdout === "string" ? stdout : "bytes:" + Array.from(stdout).join(","),
      stderr: typeof stderr === "string" ? stderr : "bytes",
    });
  }
  ctx.onAction("echo", () => { execFile("sh", ["-c", "printf hi; printf oops >&2"], record("echo")); });
  ctx.onAction("encoded", (p) => {
    execFile("sh", ["-c", "printf '\\150\\151\\303\\251'"], { encoding: p.encoding }, record("encoded:" + p.encoding));
  });
  ctx.onAction("bytes", () => { execFile("sh", ["-c", "printf AB"], { encoding: "buffer" }, record("bytes")); });
  ctx.onAction("fail", () => { execFile("sh", ["-c", "echo bad >&2; exit 3"], record("fail")); });
  ctx.onAction("refused", () => {
    const child = execFile("cat", ["/etc/hostname"], record("refused"));
    ctx.setState("refusedPid", child.pid === undefined ? "none" : child.pid);
  });
  ctx.onAction("limit", () => { execFile("head", ["-c", "20", "/dev/zero"], { maxBuffer: 10 }, record("limit")); });
  ctx.onAction("timeout", () => { execFile("sleep", ["5"], { timeout: 100 }, record("timeout")); });
  ctx.onAction("kill", () => {
    const child = execFile("sleep", ["5"], record("kill"));
    ctx.setState("killAnswers", [child.kill("SIGNOPE"), child.kill(), child.killed]);
  });
  ctx.onAction("spawn", () => {
    try { require("child_process").spawn("sh"); } catch (e) { ctx.setState("spawn", e.message); }
  });
};
)JS";

// Starts a fresh driver from kDriver for each test. Actions are called from the test thread, and
// what the execFile callbacks saw comes back as state events in log_.
class ExecDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the driver starts. "cat" is absent from the list, which the "refused" action
        // depends on.
        set_allowed_programs({"sh", "sleep", "head"});
        auto started = start_source(kDriver, log_);
        ASSERT_TRUE(std::holds_alternative<DriverHandle>(started)) << std::get<std::string>(started);
        handle_.emplace(std::move(std::get<DriverHandle>(started)));
    }
    void TearDown() override {
        // gtest runs TearDown even when an ASSERT ended SetUp early, so the handle may be empty
        // here.
        if (handle_) stop_driver(std::move(*handle_));
        // Empties the list again so that the next test does not inherit these programs.
        set_allowed_programs({});
    }

    // Calls the action and waits for the state it records (under the action's name by default).
    Json run(const std::string& action, Json params = Json::object(), std::string state = {}) {
        // A default argument cannot refer to another parameter, so an empty name stands for "same
        // as the action".
        if (state.empty()) state = action;
        auto reply = call(*handle_, action, std::move(params));
        EXPECT_TRUE(reply.ok) << reply.error;
        Json value;
        // The result comes from the callback's setState event; the reply above only tells that the
        // action itself succeeded. The scan takes the earliest event with this id, so a second run
        // of an action within one test needs a state name of its own.
        log_.wait([&](const std::vector<DriverEvent>& events) {
            for (auto& e : events)
                if (auto* s = std::get_if<DriverStateEvent>(&e); s && s->id == state) {
                    value = s->value;
                    return true;
                }
            return false;
        });
        // Still JSON null if the wait ended without a match; the caller's checks on the fields
        // then fail.
        return value;
    }

    // Declared before handle_ so that it is destroyed after it: the driver was started with this
    // log's sink.
    EventLog log_;
    std::optional<DriverHandle> handle_;
};

TEST_F(ExecDriverTest, OutputsReachTheDriverAsTextOrBuffers) {
    Json echo = run("echo");
    // As in Node, err is null when the program exits with 0, even though it wrote to stderr.
    EXPECT_TRUE(echo["err"].is_null()) << echo.dump();
    EXPECT_EQ(echo["stdout"], "hi");
    EXPECT_EQ(echo["stderr"], "oops");
    Json bytes = run("bytes");
    // With the "buffer" encoding the callback gets bytes instead of a string, and the driver lists
    // them: A is 65 and B is 66.
    EXPECT_EQ(bytes["stdout"], "bytes:65,66");
}

// The program writes the bytes 68 69 C3 A9; every encoding Buffer knows gives text.
TEST_F(ExecDriverTest, EveryBufferEncodingGivesText) {
    // How the expected texts arise: latin1 turns each byte into one character, so C3 A9 becomes
    // U+00C3 U+00A9, written here as UTF-8. ASCII drops the top bit, so C3 becomes 43 ("C") and A9
    // becomes 29 (")"). UTF-16LE pairs the bytes low first, giving U+6968 and U+A9C3. An unknown
    // encoding name yields bytes, just like "buffer".
    struct Case {
        const char* encoding;
        const char* stdout_text;
    } cases[] = {
        {"utf8", "hi\xc3\xa9"},
        {"UTF-8", "hi\xc3\xa9"},
        {"latin1", "hi\xc3\x83\xc2\xa9"},
        {"binary", "hi\xc3\x83\xc2\xa9"},
        {"ascii", "hiC)"},
        {"hex", "6869c3a9"},
        {"base64", "aGnDqQ=="},
        {"base64url", "aGnDqQ"},
        {"utf16le", "\xe6\xa5\xa8\xea\xa7\x83"},
        {"ucs2", "\xe6\xa5\xa8\xea\xa7\x83"},
        {"ucs-2", "\xe6\xa5\xa8\xea\xa7\x83"},
        {"utf-16le", "\xe6\xa5\xa8\xea\xa7\x83"},
        {"buffer", "bytes:104,105,195,169"},
        {"no-such-encoding", "bytes:104,105,195,169"},
    };
    for (const auto& c : cases) {
        // The driver builds the same state name from the encoding it was given, so each case waits
        // for its own result; "utf8" and "UTF-8" stay apart.
        Json result = run("encoded", {{"encoding", c.encoding}}, std::string("encoded:") + c.encoding);
        EXPECT_EQ(result["stdout"], Json(c.stdout_text)) << c.encoding;
    }
}

TEST_F(ExecDriverTest, NodeShapedFailures) {
    Json fail = run("fail");
    // The message is the command with its arguments joined by spaces, a newline, then all of
    // stderr; the final newline is the one echo wrote.
    EXPECT_EQ(fail["err"]["message"], "Command failed: sh -c echo bad >&2; exit 3\nbad\n");
    EXPECT_EQ(fail["err"]["code"], 3);
    EXPECT_EQ(fail["err"]["killed"], false);

    // head offers 20 bytes against a limit of 10: the callback gets the error and also the first
    // 10 bytes.
    Json limit = run("limit");
    EXPECT_EQ(limit["err"]["name"], "RangeError");
    EXPECT_EQ(limit["err"]["message"], "stdout maxBuffer length exceeded");
    EXPECT_EQ(limit["err"]["code"], "ERR_CHILD_PROCESS_STDIO_MAXBUFFER");
    EXPECT_EQ(limit["stdoutLength"], 10);

    // sleep would take 5 seconds but is ended after 100 ms. It wrote nothing to stderr, so the
    // message stops after the command's newline. The killed flag distinguishes this from a program
    // that itself exited with 1.
    Json timeout = run("timeout");
    EXPECT_EQ(timeout["err"]["message"], "Command failed: sleep 5\n");
    EXPECT_EQ(timeout["err"]["code"], 1);
    EXPECT_EQ(timeout["err"]["killed"], true);
    EXPECT_EQ(timeout["stdout"], "");
}

TEST_F(ExecDriverTest, RefusedProgramIsReportedInTheInstanceErrors) {
    Json refused = run("refused");
    EXPECT_EQ(refused["err"]["message"], "spawn cat EACCES (not in VORN_ALLOWED_PROGRAMS)");
    EXPECT_EQ(refused["err"]["code"], "EACCES");
    // Node reports errno negated; EACCES is 13 on Linux.
    EXPECT_EQ(refused["err"]["errno"], -13);
    EXPECT_EQ(refused["err"]["syscall"], "spawn cat");
    // The action sets refusedPid after execFile has returned, so finding it once "refused" has
    // arrived relies on the callback running later than the handler. A refused program has no pid,
    // which the driver records as "none".
    auto states = driver_state_snapshot(*handle_);
    bool saw_pid = false;
    for (auto& [key, value] : states)
        if (key == "refusedPid") saw_pid = value == "none";
    EXPECT_TRUE(saw_pid);
    bool reported = false;
    // The refusal is reported twice: to the driver's callback, checked above, and to the
    // instance's errors with a wording of its own. Other errors in the log do not matter here.
    for (auto& e : log_.errors())
        reported |= e.where == "child_process" && e.message == "\"cat\" is not in VORN_ALLOWED_PROGRAMS";
    EXPECT_TRUE(reported);
}

TEST_F(ExecDriverTest, KillAndTheFunctionsThatThrow) {
    Json killed = run("kill");
    EXPECT_EQ(killed["err"]["code"], 1);
    for (auto& [key, value] : driver_state_snapshot(*handle_))
        if (key == "killAnswers") {
            // In order: an unknown signal name is turned down, a plain kill() succeeds, and
            // child.killed is true afterwards.
            EXPECT_EQ(value, Json::parse("[false,true,true]"));
        }
    // spawn throws inside the handler and the driver catches it there, so the reply is still ok
    // and the message is in the state without any waiting.
    auto reply = call(*handle_, "spawn");
    EXPECT_TRUE(reply.ok);
    for (auto& [key, value] : driver_state_snapshot(*handle_))
        if (key == "spawn") {
            EXPECT_EQ(value, "child_process.spawn is not available in vornix (only execFile, for programs in "
                             "VORN_ALLOWED_PROGRAMS)");
        }
}

}  // namespace
}  // namespace vorn
