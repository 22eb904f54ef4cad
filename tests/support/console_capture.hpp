// Catches what the process writes to stdout or stderr while it lives, and can be read at any
// time: a test waits for the line it expects instead of guessing when a task wrote it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace vorn::test {

class ConsoleCapture {
public:
    explicit ConsoleCapture(FILE* stream) : stream_(stream), file_(std::tmpfile()) {
        if (!file_) throw std::runtime_error("no temporary file for the console capture");
        std::fflush(stream_);
        saved_fd_ = ::dup(::fileno(stream_));
        ::dup2(::fileno(file_), ::fileno(stream_));
    }
    ~ConsoleCapture() {
        std::fflush(stream_);
        ::dup2(saved_fd_, ::fileno(stream_));
        ::close(saved_fd_);
        std::fclose(file_);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Everything written so far.
    std::string text() const {
        std::fflush(stream_);
        std::string out;
        char buf[4096];
        off_t offset = 0;
        for (;;) {
            ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, offset);
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
            offset += n;
        }
    }

private:
    FILE* stream_;
    FILE* file_;
    int saved_fd_ = -1;
};

}  // namespace vorn::test
