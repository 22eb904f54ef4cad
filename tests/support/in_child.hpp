// Runs part of a test in a forked child, for what must not touch the test process itself: a
// file descriptor table filled to the brim, a private /etc/hosts or /etc/resolv.conf. The child
// answers with a text.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vorn::test {

// What `body` returned in a child process, or "child threw: ..." / "child died" when it did not
// return. Only the calling thread exists in the child: the body makes its own io_context.
inline std::string in_child(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string answer;
        try {
            answer = body();
        } catch (const std::exception& e) {
            answer = std::string("child threw: ") + e.what();
        } catch (...) {
            answer = "child threw";
        }
        for (std::size_t at = 0; at < answer.size();) {
            ssize_t n = ::write(pipe_fds[1], answer.data() + at, answer.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);  // no destructors of the test process run twice
    }
    ::close(pipe_fds[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "child died: " + answer;
    return answer;
}

// In a child only: `content` becomes the file at `path` for this process alone (a private mount
// namespace with a bind mount over the file). False when the system won't (not root, no namespaces).
inline bool replace_file_privately(const std::string& path, const std::string& content) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Nothing mounted here may reach the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    auto source = std::filesystem::temp_directory_path() / ("vorn-private-" + std::to_string(::getpid()));
    std::ofstream(source) << content;
    bool mounted = ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    std::error_code ignored;
    std::filesystem::remove(source, ignored);
    return mounted;
}

// In a child only: fills the file descriptor table so that exactly `spare` descriptors are left.
inline void leave_file_descriptors(int spare) {
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(highest + 64);  // a small table fills fast
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
    for (int i = 0; i < spare && !filler.empty(); ++i) {
        ::close(filler.back());
        filler.pop_back();
    }
}

}  // namespace vorn::test
