// Waiting for a driver without holding a thread: boot, action replies and the thread's end complete
// on the caller's own executor, and a caller that goes away is dropped cleanly.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <thread>

#include "tests/runtime/host/driver_support.hpp"

using namespace vorn;
using namespace vorn::test;
namespace asio = boost::asio;

namespace {

// "hold" keeps the driver busy for a while; "ping" answers at once.
const char* busy_driver = R"JS(
exports.create = (ctx) => {
  ctx.onAction("hold", (p) => {
    ctx.setState("holding", true);
    const until = Date.now() + p.ms;
    while (Date.now() < until) {}
  });
  ctx.onAction("ping", () => {});
};
)JS";

struct Running {
    EventLog log;
    std::optional<DriverHandle> handle;

    Running() {
        auto started = start_source(busy_driver, log);
        if (auto* failure = std::get_if<std::string>(&started)) ADD_FAILURE() << *failure;
        else handle.emplace(std::move(std::get<DriverHandle>(started)));
    }
    ~Running() {
        if (handle) stop_driver(std::move(*handle));
    }
};

// Sets its flag when destroyed: shows when a coroutine frame goes.
struct GoneMark {
    std::shared_ptr<std::atomic<bool>> gone;
    ~GoneMark() { *gone = true; }
};

asio::awaitable<void> call_and_keep(const DriverHandle& handle, std::string action, Json params,
                                    std::shared_ptr<std::atomic<bool>> gone, std::shared_ptr<ActionReply> out,
                                    std::shared_ptr<std::thread::id> resumed_on) {
    GoneMark mark{std::move(gone)};
    *out = co_await call_driver_action(handle, std::move(action), std::move(params), asio::use_awaitable);
    *resumed_on = std::this_thread::get_id();
}

TEST(DriverWaits, AnAwaitedReplyResumesTheCallerOnItsOwnThread) {
    Running d;
    asio::io_context io;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto reply = std::make_shared<ActionReply>();
    auto resumed_on = std::make_shared<std::thread::id>();
    asio::co_spawn(io, call_and_keep(*d.handle, "hold", Json{{"ms", 20}}, gone, reply, resumed_on), asio::detached);
    io.run();  // returns once the call was answered: a pending call counts as work
    EXPECT_TRUE(reply->ok) << reply->error;
    EXPECT_EQ(*resumed_on, std::this_thread::get_id());
}

TEST(DriverWaits, ACallerWhoseIoContextGoesIsDroppedAndTheDriverCarriesOn) {
    Running d;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto reply = std::make_shared<ActionReply>();
    auto resumed_on = std::make_shared<std::thread::id>();
    {
        asio::io_context io;
        asio::co_spawn(io, call_and_keep(*d.handle, "hold", Json{{"ms", 200}}, gone, reply, resumed_on), asio::detached);
        io.poll();  // the call is on its way; the driver holds it
        EXPECT_FALSE(*gone);
    }
    EXPECT_TRUE(*gone);  // the waiting coroutine went with its io_context
    // The driver answers the dropped call into nothing and serves the next one.
    EXPECT_TRUE(call(*d.handle, "ping").ok);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(*resumed_on, std::thread::id());
}

TEST(DriverWaits, ACancelledWaitEndsAbortedAndTheDriverCarriesOn) {
    Running d;
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<boost::system::error_code> result;
    auto on_reply = asio::bind_executor(io, [&](boost::system::error_code ec, ActionReply) { result = ec; });
    call_driver_action(*d.handle, "hold", Json{{"ms", 200}}, asio::bind_cancellation_slot(cancel.slot(), on_reply));
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, asio::error::operation_aborted);
    EXPECT_TRUE(call(*d.handle, "ping").ok);
}

TEST(DriverWaits, AStopMidCallAnswersStoppedAndCompletesOnceTheThreadEnded) {
    EventLog log;
    EventSink sink = log.sink();
    std::weak_ptr<const std::function<void(DriverEvent)>> sink_held = sink;
    asio::io_context io;
    std::optional<StartResult> started;
    async_start_driver(Json{{"id", "test"}}, busy_driver, "driver.js", no_transport(), std::move(sink),
                       asio::bind_executor(io, [&](StartResult r) { started.emplace(std::move(r)); }));
    io.run();
    ASSERT_TRUE(started && std::holds_alternative<DriverHandle>(*started));
    auto& handle = std::get<DriverHandle>(*started);

    std::optional<ActionReply> reply;
    // Long enough that only the stop can end it.
    call_driver_action(handle, "hold", Json{{"ms", 600'000}},
                       asio::bind_executor(io, [&](boost::system::error_code, ActionReply r) { reply = r; }));
    ASSERT_TRUE(log.wait([](const std::vector<DriverEvent>& events) {
        for (auto& e : events)
            if (auto* s = std::get_if<DriverStateEvent>(&e); s && s->id == "holding") return true;
        return false;
    }));
    bool ended = false;
    async_stop_driver(std::move(handle), asio::bind_executor(io, [&] {
                          ended = true;
                          EXPECT_TRUE(sink_held.expired());  // the thread let go of everything first
                      }));
    io.restart();
    io.run();
    EXPECT_TRUE(ended);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_TRUE(reply->stopped);
}

TEST(DriverWaits, AFailedStartCompletesAfterItsThreadEnded) {
    EventLog log;
    EventSink sink = log.sink();
    std::weak_ptr<const std::function<void(DriverEvent)>> sink_held = sink;
    auto started = async_start_driver(Json{{"id", "test"}}, "exports.create = () => { throw new Error('no device'); };",
                                      "driver.js", no_transport(), std::move(sink), asio::use_future)
                       .get();
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
    EXPECT_EQ(std::get<std::string>(started), "no device");
    EXPECT_TRUE(sink_held.expired());
}

}  // namespace
