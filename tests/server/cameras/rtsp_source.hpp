// The loopback RTSP camera of rtsp_test_source.py, run for one test: started with a pipe on its
// standard input, which it watches and ends with, so it goes even when the test dies.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

extern char** environ;

namespace vorn::test {

class RtspSource {
public:
    RtspSource() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The system's Python: the GStreamer bindings are installed for it, not for other Pythons.
        std::string python = "/usr/bin/python3";
        std::string script = VORN_SOURCE_DIR "/tests/server/cameras/rtsp_test_source.py";
        char* argv[] = {python.data(), script.data(), nullptr};
        int rc = ::posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("could not start the RTSP source");
        }
        port_ = read_port(out[0]);
        ::close(out[0]);
        if (port_ == 0) throw std::runtime_error("the RTSP source told no port");
    }
    ~RtspSource() {
        ::close(stdin_);  // the source ends when its input closes
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                return;
            }
            ::usleep(10'000);
        }
    }
    RtspSource(const RtspSource&) = delete;
    RtspSource& operator=(const RtspSource&) = delete;

    std::string url(const std::string& path = "/test") const {
        return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
    }
    int pid() const { return pid_; }

private:
    // The first line of its output, waited for a limited time.
    static unsigned short read_port(int fd) {
        std::string line;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return 0;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
            char buffer[64];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return 0;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        return static_cast<unsigned short>(std::stoul(line));
    }

    pid_t pid_ = 0;
    int stdin_ = -1;
    unsigned short port_ = 0;
};

}  // namespace vorn::test
