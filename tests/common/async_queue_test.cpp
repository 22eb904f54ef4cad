// The wake signal, the queue and parked completions: a waiter runs on its own executor, and one
// still waiting when its io_context goes is destroyed with it.
#include "common/async_queue.hpp"

#include <boost/asio.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace vorn {
namespace {

// Sets its flag when destroyed: shows when a coroutine frame goes.
struct FrameWatch {
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    struct Mark {
        std::shared_ptr<std::atomic<bool>> gone;
        ~Mark() { *gone = true; }
    };
};

asio::awaitable<void> consume(std::shared_ptr<AsyncQueue<int>> queue, std::shared_ptr<std::atomic<bool>> gone,
                              std::shared_ptr<std::atomic<int>> got) {
    FrameWatch::Mark mark{std::move(gone)};
    while (auto value = co_await queue->pop()) *got = *value;
}

TEST(AsyncQueue, ConsumerWaitingWhenItsIoContextGoesIsDestroyedWithIt) {
    auto queue = std::make_shared<AsyncQueue<int>>();
    FrameWatch watch;
    auto got = std::make_shared<std::atomic<int>>(0);
    {
        asio::io_context io;
        asio::co_spawn(io, consume(queue, watch.gone, got), asio::detached);
        io.poll();  // runs until the consumer waits in pop()
        ASSERT_FALSE(*watch.gone);
    }
    EXPECT_TRUE(*watch.gone);
    // A producer that comes after the consumer's io_context is gone reaches nobody and breaks nothing.
    queue->push(1);
    queue->close();
    queue.reset();
    EXPECT_EQ(*got, 0);
}

TEST(AsyncQueue, ItemsPushedFromOtherThreadsReachTheConsumerInOrderUntilClosed) {
    asio::io_context io;
    auto queue = std::make_shared<AsyncQueue<int>>();
    std::vector<int> seen;
    std::thread consumer_thread;
    asio::co_spawn(
        io,
        [](std::shared_ptr<AsyncQueue<int>> q, std::vector<int>& out) -> asio::awaitable<void> {
            while (auto v = co_await q->pop()) out.push_back(*v);
        }(queue, seen),
        asio::detached);
    std::thread producer([queue] {
        for (int i = 0; i < 1000; ++i) queue->push(i);
        queue->close();
    });
    io.run();  // ends once the consumer saw the close
    producer.join();
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
}

// One wait on a fresh signal, with `before` done to it first.
struct WaitCase {
    const char* name;
    std::function<void(WakeSignal&)> before;
    bool completes;
};

TEST(WakeSignal, AWaitReturnsAtOnceOnlyAfterANotifyOrClose) {
    const WaitCase cases[] = {
        {"nothing", [](WakeSignal&) {}, false},
        {"notify", [](WakeSignal& s) { s.notify(); }, true},
        {"two notifies count once", [](WakeSignal& s) { s.notify(); s.notify(); }, true},
        {"close", [](WakeSignal& s) { s.close(); }, true},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        WakeSignal signal;
        c.before(signal);
        std::optional<boost::system::error_code> result;
        signal.async_wait(asio::bind_executor(io, [&](boost::system::error_code ec) { result = ec; }));
        io.poll();
        EXPECT_EQ(result.has_value(), c.completes) << c.name;
        if (result) EXPECT_FALSE(*result) << c.name;
    }
}

TEST(WakeSignal, ANotifyFromAnotherThreadResumesTheWaiterOnItsOwnThread) {
    asio::io_context io;
    WakeSignal signal;
    std::thread::id resumed_on;
    signal.async_wait(asio::bind_executor(io, [&](boost::system::error_code) { resumed_on = std::this_thread::get_id(); }));
    std::thread([&] { signal.notify(); }).join();
    io.run();
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(WakeSignal, ACancelledWaitEndsAbortedAndTheNextNotifyIsKept) {
    asio::io_context io;
    WakeSignal signal;
    asio::cancellation_signal cancel;
    std::optional<boost::system::error_code> first, second;
    auto on_first = asio::bind_executor(io, [&](boost::system::error_code ec) { first = ec; });
    signal.async_wait(asio::bind_cancellation_slot(cancel.slot(), on_first));
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, asio::error::operation_aborted);

    signal.notify();
    signal.async_wait(asio::bind_executor(io, [&](boost::system::error_code ec) { second = ec; }));
    io.restart();  // it ran out of work with the first wait
    io.poll();
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
}

TEST(ParkedCompletion, CompletingAfterTheWaitersContextIsGoneDoesNothing) {
    ParkedCompletion<int> parked;
    bool ran = false;
    {
        asio::io_context io;
        parked = ParkedCompletion<int>(asio::bind_executor(io, [&](int) { ran = true; }));
    }
    EXPECT_FALSE(parked.complete(7));
    EXPECT_FALSE(ran);
}

TEST(ParkedCompletion, OnlyTheFirstCompletionRunsAndItKeepsTheContextRunningUntilThen) {
    asio::io_context io;
    std::vector<int> seen;
    ParkedCompletion<int> parked(asio::bind_executor(io, [&](int v) { seen.push_back(v); }));
    std::thread completer([parked] {
        parked.complete(1);
        parked.complete(2);
    });
    io.run();  // returns only once the parked handler ran: it counts as work
    completer.join();
    EXPECT_EQ(seen, std::vector<int>{1});
}

}  // namespace
}  // namespace vorn
