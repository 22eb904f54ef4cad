// A file descriptor with one owner, and the write loop every file writer needs.
#pragma once

#include <cstddef>
#include <utility>

namespace vorn {

// Closes the descriptor it holds unless it was handed on with release().
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    // Closes now and says how that went: 0 or the errno (a delayed write error shows here).
    int close();

private:
    int fd_ = -1;
};

// Writes all of it, again after EINTR and short writes: 0, or the errno of the write that failed.
int write_all(int fd, const void* data, std::size_t size);

}  // namespace vorn
