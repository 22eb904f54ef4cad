// A stand-in driver thread for the network module tests: the "driver thread" is an io_context on
// a thread of its own; events its tasks post go to a Recorder, and the device on the other end of
// a TCP connection is a TcpDevice (both shared by every test folder, in tests/support/).
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/recorder.hpp"
#include "tests/support/tcp_device.hpp"

namespace vorn::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// An io_context running on its own thread, as a driver thread runs its tasks.
class DriverLoop {
public:
    DriverLoop() : thread_([this] { io_.run(); }) {}
    ~DriverLoop() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context& io() { return io_; }

    // Runs fn on the loop's thread and waits for it.
    template <class F>
    auto run(F fn) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
};

}  // namespace vorn::test
