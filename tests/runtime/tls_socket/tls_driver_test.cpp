// The "tls" module of the prelude in a running driver, against a scripted TLS device.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tests/runtime/net/socket_drivers.hpp"
#include "tests/runtime/tls_socket/tls_device.hpp"

namespace vorn {
namespace {

using namespace vorn::test;

Json no_connection() { return Json{{"connection", {{"transport", "none"}}}, {"settings", Json::object()}}; }

bool has_event(const DriverHandle& handle, const std::string& item) {
    return wait_state(handle, "events", [&](const Json& list) { return list_has(list, item); }).has_value();
}

TEST(TlsDriver, WriteAfterEndFailsWhileThePeerStillAnswers) {
    TlsDevice device("selfsigned");
    // The device answers the end only once the late write has failed; otherwise its "bye" and
    // close could reach the driver first and the late write would meet a closed socket instead.
    std::promise<void> late_write_done;
    std::shared_future<void> may_answer = late_write_done.get_future().share();
    device.serve([may_answer](ServerStream& stream) {
        char ping[4];
        asio::read(stream, asio::buffer(ping));
        asio::write(stream, asio::buffer(std::string("pong")));
        read_to_end(stream);
        may_answer.wait_for(std::chrono::seconds(30));
        asio::write(stream, asio::buffer(std::string("bye")));
        boost::system::error_code ignored;
        stream.shutdown(ignored);
    });
    EventLog log;
    auto handle = start_socket_driver("tls-probe", log, no_connection());
    ASSERT_TRUE(call(handle, "connect", {{"port", device.port()}, {"host", "localhost"}, {"verify", false}}).ok);
    ASSERT_TRUE(has_event(handle, "callback"));
    // the connect callback is the first "secureConnect" listener: the state comes right after it
    EXPECT_EQ(wait_state(handle, "authorized"), Json(true));

    ASSERT_TRUE(call(handle, "write", {{"text", "ping"}}).ok);
    EXPECT_TRUE(has_event(handle, "data:pong"));
    EXPECT_TRUE(has_event(handle, "written:ok"));

    ASSERT_TRUE(call(handle, "end", {{"text", "!"}}).ok);
    ASSERT_TRUE(call(handle, "write", {{"text", "late"}}).ok);
    EXPECT_TRUE(has_event(handle, "end callback"));  // "finish": the last write went out
    EXPECT_TRUE(has_event(handle, "finish"));
    EXPECT_TRUE(has_event(handle, "write:false"));
    EXPECT_TRUE(has_event(handle, "written:ERR_STREAM_WRITE_AFTER_END write after end"));
    EXPECT_TRUE(has_event(handle, "error:ERR_STREAM_WRITE_AFTER_END write after end"));
    late_write_done.set_value();

    ASSERT_TRUE(has_event(handle, "close:false"));
    auto events = *state_of(handle, "events");
    ASSERT_GE(events.size(), 3u);
    Json tail = Json::array();
    for (std::size_t i = events.size() - 3; i < events.size(); ++i) tail.push_back(events[i]);
    EXPECT_EQ(tail, (Json{"data:bye", "end", "close:false"}));
    stop_driver(std::move(handle));
}

TEST(TlsDriver, SelfSignedServerIsRefusedByDefault) {
    TlsDevice device("selfsigned");
    device.serve([](ServerStream&) {});
    EventLog log;
    auto handle = start_socket_driver("tls-probe", log, no_connection());
    ASSERT_TRUE(call(handle, "connect", {{"port", device.port()}, {"host", "localhost"}}).ok);
    ASSERT_TRUE(has_event(handle, "close:true"));
    EXPECT_EQ(*state_of(handle, "events"), (Json{"error:self-signed certificate", "close:true"}));
    stop_driver(std::move(handle));
}

}  // namespace
}  // namespace vorn
