// The cloud drivers' proxy: a driver's fetch to a vendor's real host name reaches the test's fake
// service through HTTPS_PROXY, over TLS that the driver verifies.
#include <gtest/gtest.h>

#include "tests/drivers/support/cloud_proxy.hpp"
#include "tests/drivers/support/driver_harness.hpp"

namespace vorn::drivers_test {
namespace {

// Each fetch's outcome is stored in a state keyed by its URL, as status, space and body, or as
// "failed" when the fetch or the body read throws. The catch keeps a refused connection from
// rejecting the action, and awaiting the two calls in turn fixes their order.
const char* const kAsksTwoHosts = R"JS(
"use strict";
function create(ctx) {
  async function ask(url) {
    try {
      const res = await fetch(url, { method: "POST", body: "x=1" });
      ctx.setState(url, res.status + " " + (await res.text()));
    } catch (e) {
      ctx.setState(url, "failed");
    }
  }
  ctx.onAction("ask", async () => {
    await ask("https://api.vendor-one.example/v1/ping");
    await ask("https://auth.vendor-two.example/oauth/token");
  });
  return {};
}
module.exports = { create };
)JS";

TEST(CloudProxy, DriverReachesEachHostThroughItsTunnelAndVerifiesTheCertificate) {
    // Echoing the Host header and path makes the state show which host was asked: the first URL
    // yields "200 api.vendor-one.example /v1/ping".
    CloudProxy cloud([](const DeviceRequest& req) { return text_reply(200, req.header("host") + " " + req.path); });
    EventLog events;
    auto started = start_driver_thread(Json{{"id", "proxy-probe"}}, kAsksTwoHosts, "/drivers/proxy-probe/driver.js",
                                       Json{{"connection", {{"transport", "none"}}}, {"settings", Json::object()}}, events.sink());
    // The variant's string is read only when the assertion fails; reading it while a handle is
    // held would throw.
    ASSERT_TRUE(std::holds_alternative<DriverHandle>(started)) << std::get<std::string>(started);
    auto handle = std::move(std::get<DriverHandle>(started));
    auto reply = call_driver_action(handle, "ask", Json::object(), boost::asio::use_future);
    // The bounded wait turns a hung action into a test failure, where get() alone would block
    // forever.
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
    auto answer = reply.get();
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_TRUE(events.wait_state("https://api.vendor-one.example/v1/ping", std::nullopt, Json("200 api.vendor-one.example /v1/ping"), 5s));
    EXPECT_TRUE(events.wait_state("https://auth.vendor-two.example/oauth/token", std::nullopt,
                                  Json("200 auth.vendor-two.example /oauth/token"), 5s));
    // The order follows the script's sequential awaits, and 443 is the https default port, as the
    // URLs name none.
    EXPECT_EQ(cloud.tunnels(), (std::vector<std::string>{"api.vendor-one.example:443", "auth.vendor-two.example:443"}));
    EXPECT_EQ(cloud.service().requests().at(1).body, "x=1");
    stop_driver(std::move(handle));
}

TEST(CloudProxy, AnOutageIsAFailedFetch) {
    // A request that got through would give the state "200 {}", so it could not pass for "failed".
    CloudProxy cloud([](const DeviceRequest&) { return json_reply("{}"); });
    // Set before the driver starts, so even its first fetch meets the refusal.
    cloud.refuse_tunnels(true);
    EventLog events;
    auto started = start_driver_thread(Json{{"id", "proxy-probe"}}, kAsksTwoHosts, "/drivers/proxy-probe/driver.js",
                                       Json{{"connection", {{"transport", "none"}}}, {"settings", Json::object()}}, events.sink());
    ASSERT_TRUE(std::holds_alternative<DriverHandle>(started)) << std::get<std::string>(started);
    auto handle = std::move(std::get<DriverHandle>(started));
    auto reply = call_driver_action(handle, "ask", Json::object(), boost::asio::use_future);
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(events.wait_state("https://api.vendor-one.example/v1/ping", std::nullopt, Json("failed"), 5s));
    // With no request recorded, the fetch failed before any HTTP reached the service.
    EXPECT_TRUE(cloud.service().requests().empty());
    stop_driver(std::move(handle));
}

}  // namespace
}  // namespace vorn::drivers_test
