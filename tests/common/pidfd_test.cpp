// Children held through a pidfd: signalled, waited for with a time limit and reaped through it.
#include "common/pidfd.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"

extern char** environ;

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;

// A shell running `script`, held through its pidfd.
UniqueFd start_shell(const char* script) {
    const char* argv[] = {"sh", "-c", script, nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return {};
    return UniqueFd(open_pidfd(pid));
}

TEST(Pidfd, AnExitIsReapedWithItsStatus) {
    UniqueFd pidfd = start_shell("exit 3");
    ASSERT_TRUE(pidfd);
    auto ended = reap_pidfd_by(pidfd.get(), Clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->error, 0);
    EXPECT_EQ(ended->info.si_code, CLD_EXITED);
    EXPECT_EQ(ended->info.si_status, 3);
    // Reaped once: after that the status is gone, and the question says so.
    auto again = reap_pidfd_now(pidfd.get());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->error, ECHILD);
}

TEST(Pidfd, ARunningChildOutlastsTheTimeLimitUntilKilled) {
    UniqueFd pidfd = start_shell("exec sleep 30");
    ASSERT_TRUE(pidfd);
    EXPECT_FALSE(reap_pidfd_now(pidfd.get()));
    EXPECT_FALSE(reap_pidfd_by(pidfd.get(), Clock::now() + std::chrono::milliseconds(50)));

    ASSERT_TRUE(signal_pidfd(pidfd.get(), SIGKILL));
    auto ended = reap_pidfd_by(pidfd.get(), Clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->info.si_code, CLD_KILLED);
    EXPECT_EQ(ended->info.si_status, SIGKILL);
    EXPECT_FALSE(signal_pidfd(pidfd.get(), SIGKILL));  // nothing left to signal
}

}  // namespace
}  // namespace vorn
