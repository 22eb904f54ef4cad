// The asynchronous runtime of the server: a multi-threaded io_context for sockets and tasks and a
// pool of blocking workers. The wake signal and queue its tasks share are in common/async_queue.hpp.
#pragma once

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace vorn {

namespace asio = boost::asio;

// Worker threads run the io_context; blocking work (driver start and stop, password hashing,
// disk listings) goes to the blocking pool so the workers stay free.
//
// HTTP connections run apart, on io_contexts of one thread each, handed out in turn: a request's
// reads, handler and answer then stay on one thread, where a shared io_context would hand each
// step to whichever worker woke (a thread wake-up per step, most of a small request's cost).
class AsyncRuntime {
public:
    explicit AsyncRuntime(unsigned workers = std::max(2u, std::thread::hardware_concurrency()),
                          unsigned blocking_workers = 64)
        : blocking_(blocking_workers), workers_(workers) {
        for (unsigned i = 0; i < workers_; ++i) connection_ios_.push_back(std::make_unique<SingleThreadIo>());
    }
    ~AsyncRuntime() { stop(); }

    asio::io_context& io() { return io_; }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Where the next connection runs (any thread may ask).
    asio::any_io_executor next_connection_executor() {
        auto turn = next_connection_.fetch_add(1, std::memory_order_relaxed);
        return connection_ios_[turn % connection_ios_.size()]->io.get_executor();
    }

    // Starts the worker threads (the calling thread is not one of them).
    void start() {
        for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { io_.run(); });
        for (auto& c : connection_ios_) threads_.emplace_back([&io = c->io] { io.run(); });
    }
    void stop() {
        work_.reset();
        io_.stop();
        for (auto& c : connection_ios_) {
            c->work.reset();
            c->io.stop();
        }
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
        blocking_.stop();
        blocking_.join();
    }

private:
    struct SingleThreadIo {
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    };

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    asio::thread_pool blocking_;
    unsigned workers_;
    std::vector<std::unique_ptr<SingleThreadIo>> connection_ios_;
    std::atomic<unsigned> next_connection_{0};
    std::vector<std::thread> threads_;
};

// Runs f on the blocking pool and resumes the caller on its own executor with the result.
// Exceptions thrown by f reach the caller. f and what it holds are destroyed before the caller
// resumes, so the caller sees all the job's effects (a file closed, a place given back). A plain
// function, not a coroutine: g++ 12 may destroy a coroutine's by-value lambda parameter twice.
template <class F>
auto run_blocking(asio::thread_pool& pool, F f) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            [&pool](auto handler, F f) {
                asio::post(pool, [handler = std::move(handler), f = std::move(f)]() mutable {
                    std::exception_ptr error;
                    try {
                        F job = std::move(f);
                        job();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
                });
            },
            asio::use_awaitable, std::move(f));
    } else {
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
            [&pool](auto handler, F f) {
                asio::post(pool, [handler = std::move(handler), f = std::move(f)]() mutable {
                    std::exception_ptr error;
                    R result{};
                    try {
                        F job = std::move(f);
                        result = job();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                        std::move(handler)(error, std::move(result));
                    });
                });
            },
            asio::use_awaitable, std::move(f));
    }
}

}  // namespace vorn
