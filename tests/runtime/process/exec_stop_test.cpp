// Stopping a driver whose child process can't be reaped soon after it is killed: the stop returns
// at once and the child is reaped in the background once it can be.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "runtime/lib/driver_runtime.hpp"
#include "tests/runtime/host/driver_support.hpp"
#include "tests/support/eventually.hpp"

namespace vorn {
namespace {

using namespace vorn::test;

constexpr const char* traced_child_variable = "VORN_TEST_TRACED_CHILD";

// Started with the variable set, this test program plays a child whose end can't be reaped for a
// while: a process of its own traces it, so once killed it stays a zombie that only the tracer
// may collect, until the tracer ends (30 s later at most).
[[noreturn]] void play_traced_child() {
    pid_t self = ::getpid();
    if (::fork() == 0) {
        if (::ptrace(PTRACE_SEIZE, self, nullptr, nullptr) != 0) ::_exit(1);
        ::sleep(30);
        ::_exit(0);
    }
    for (;;) ::pause();
}

[[maybe_unused]] const bool playing_traced_child = [] {
    if (std::getenv(traced_child_variable)) play_traced_child();
    return false;
}();

// The value of one "Name:\tvalue" line of a process's status, or "" when the process is gone.
std::string status_field(int pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":\t", 0) == 0) return line.substr(name.size() + 2);
    return "";
}

const char* starter = R"JS(
const { execFile } = require("child_process");
exports.create = (ctx) => {
  ctx.onAction("start", (p) => {
    const child = execFile(p.program, [], { env: { VORN_TEST_TRACED_CHILD: "1" } }, () => {});
    ctx.setState("pid", child.pid);
  });
};
)JS";

TEST(ExecStop, StopDoesNotWaitForAKilledChildToBeReaped) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    set_allowed_programs({self});
    EventLog log;
    auto started = start_source(starter, log);
    ASSERT_TRUE(std::holds_alternative<DriverHandle>(started)) << std::get<std::string>(started);
    auto& handle = std::get<DriverHandle>(started);
    ASSERT_TRUE(call(handle, "start", {{"program", self}}).ok);
    auto states = driver_state_snapshot(handle);
    ASSERT_EQ(states.size(), 1u);
    int child = states[0].second.get<int>();
    int tracer = 0;
    if (!eventually([&] { return (tracer = std::atoi(status_field(child, "TracerPid").c_str())) != 0; })) {
        stop_driver(std::move(handle));
        set_allowed_programs({});
        GTEST_SKIP() << "this system doesn't let a process trace its parent";
    }

    stop_driver(std::move(handle));
    // Killed, and still waiting to be reaped when the stop returned.
    EXPECT_TRUE(eventually([&] { return status_field(child, "State").rfind("Z", 0) == 0; }));
    // Once the tracer lets go, the child is reaped without anyone waiting on it.
    ::kill(tracer, SIGKILL);
    EXPECT_TRUE(eventually([&] { return status_field(child, "State").empty(); }));
    set_allowed_programs({});
}

}  // namespace
}  // namespace vorn
