// The wake signal and the unbounded queue that tasks of the runtime and the server share: any thread
// may notify or push; one consumer coroutine waits, parked on its own executor.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include "common/parked_completion.hpp"

namespace vorn {

namespace asio = boost::asio;

// An auto-reset event with one waiter: notify() from any thread wakes the waiting coroutine, or,
// when nobody waits, makes the next wait() return at once. close() wakes it for good.
// The waiter is parked on its own executor's context (see parked_completion.hpp): a consumer still
// waiting when its io_context goes is destroyed with that io_context, never after it.
class WakeSignal {
public:
    void notify() {
        std::lock_guard lock(mutex_);
        if (waiter_.complete(boost::system::error_code{})) {
            waiter_ = {};
            return;
        }
        pending_ = true;  // nobody waits, or the waiter was cancelled or dropped
    }
    void close() {
        closed_.store(true);
        notify();
    }
    bool closed() const { return closed_.load(); }

    // Completes with operation_aborted when cancelled, else with success.
    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                ParkedCompletion<boost::system::error_code> parked(std::move(handler));
                std::lock_guard lock(mutex_);
                if (pending_ || closed()) {
                    pending_ = false;
                    parked.complete({});
                    return;
                }
                waiter_.complete({});  // one waiter at a time: an earlier one wakes and looks again
                waiter_ = std::move(parked);
            },
            token);
    }

    // Returns at once when closed; a cancelled wait returns too. Defined out of line: GCC names an
    // inline coroutine's frame type per translation unit, which the link-time ODR check refuses.
    asio::awaitable<void> wait();

private:
    std::mutex mutex_;  // taken before the parked handlers' own lock
    bool pending_ = false;
    ParkedCompletion<boost::system::error_code> waiter_;
    std::atomic<bool> closed_{false};
};

// Unbounded queue, many producers on any thread, one consumer coroutine. Pushing never waits.
template <class T>
class AsyncQueue {
public:
    void push(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;  // the receiver is gone: drop silently
            bytes_ += weight(value);
            items_.push_back(std::move(value));
        }
        signal_.notify();
    }
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        bytes_ -= weight(v);
        return v;
    }
    // Waits for the next item; nullopt once the queue is closed and drained.
    asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            if (auto v = try_pop()) co_return v;
            if (signal_.closed()) co_return std::nullopt;
            co_await signal_.wait();
        }
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        signal_.close();
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    // The bytes the queued items hold, for items that have a size (texts); 0 for others.
    std::size_t bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    // Lets a consumer that waits on several sources share one signal.
    WakeSignal& signal() { return signal_; }

private:
    static std::size_t weight(const T& value) {
        if constexpr (requires { value.size(); }) return value.size();
        else return 0;
    }

    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
    WakeSignal signal_;
};

}  // namespace vorn
