// A driver thread outlives an exception that escapes one of its handlers: it becomes the
// instance's error, and the thread goes on with the next message and stops cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "tests/runtime/host/driver_support.hpp"

using namespace vorn;
using namespace vorn::test;

namespace {

const char* driver = R"JS(
exports.create = (ctx) => {
  ctx.onAction("reject", () => { Promise.reject(new Error("nobody listens")); });
  ctx.onAction("ping", () => ctx.setState("pong", true));
};
)JS";

struct NotAnException {};

}  // namespace

// The sink throws once, when the first unhandled rejection is reported: that report runs after
// the message's own guard, straight in the thread's event loop.
TEST(DriverThread, AnExceptionEscapingAHandlerBecomesTheInstancesError) {
    struct Case {
        bool standard;
        const char* message;
    } cases[] = {
        {true, "internal error: sink failed"},
        {false, "internal error: unknown exception"},
    };
    for (const auto& c : cases) {
        EventLog log;
        auto record = log.sink();
        std::atomic<bool> thrown{false};
        auto sink = std::make_shared<const std::function<void(DriverEvent)>>([&, c](DriverEvent event) {
            auto* error = std::get_if<DriverErrorEvent>(&event);
            if (error && error->where == "unhandledRejection" && !thrown.exchange(true)) {
                if (c.standard) throw std::runtime_error("sink failed");
                throw NotAnException{};
            }
            (*record)(std::move(event));
        });
        auto started = start_driver_thread(Json{{"id", "test"}}, driver, "/drivers/test/driver.js", no_transport(), sink);
        ASSERT_TRUE(std::holds_alternative<DriverHandle>(started)) << std::get<std::string>(started);
        auto& handle = std::get<DriverHandle>(started);
        EXPECT_TRUE(call(handle, "reject").ok);
        ASSERT_TRUE(log.wait_for_error("runtime")) << c.message;
        auto errors = log.errors();
        ASSERT_EQ(errors.size(), 1u) << c.message;
        EXPECT_EQ(errors[0].message, c.message);
        EXPECT_TRUE(call(handle, "ping").ok) << c.message;
        stop_driver(std::move(handle));
    }
}
