#include "runtime/process/child_reaper.hpp"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "common/pidfd.hpp"

namespace vorn {

namespace asio = boost::asio;

namespace {

// A dead child whose exit a tracer holds keeps its pidfd readable without being reapable; it is
// looked at again this often until it can be reaped.
constexpr std::chrono::seconds held_exit_retry{1};

class Reaper {
public:
    Reaper() {
        std::thread([this] { run(); }).detach();  // lives as long as the process
    }

    void adopt(int pidfd) {
        asio::post(io_, [this, pidfd] {
            std::shared_ptr<Child> child;
            try {
                child = std::make_shared<Child>(io_, pidfd);
            } catch (...) {
                ::close(pidfd);  // the child stays a zombie rather than block anyone
                return;
            }
            child->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                    [this, child](boost::system::error_code) { look(child); });
        });
    }

private:
    struct Child {
        Child(asio::io_context& io, int fd) : pidfd(io, fd), retry(io) {}
        asio::posix::stream_descriptor pidfd;  // closed when the last handler lets go
        asio::steady_timer retry;
    };

    void look(const std::shared_ptr<Child>& child) {
        // Reaped now, or not ours to reap any more: nothing is left to wait for.
        if (reap_pidfd_now(child->pidfd.native_handle())) return;
        child->retry.expires_after(held_exit_retry);
        child->retry.async_wait([this, child](boost::system::error_code) { look(child); });
    }

    void run() {
        pthread_setname_np(pthread_self(), "vorn-reaper");
        for (;;) {
            try {
                io_.run();
                return;
            } catch (...) {
                // a handler that failed dropped its child (left a zombie); the others go on
            }
        }
    }

    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
};

Reaper& reaper() {
    static Reaper* instance = new Reaper;  // never destroyed: its thread outlives static teardown
    return *instance;
}

}  // namespace

void reap_in_background(int pidfd) {
    try {
        reaper().adopt(pidfd);
    } catch (...) {
        ::close(pidfd);  // the child stays a zombie rather than block anyone
    }
}

}  // namespace vorn
