// The intercom's pushes, delivered to a push service on loopback: chat and calls reach a person
// whose pages are all hidden or closed, and nobody whose page shows.
#include <gtest/gtest.h>

#include "server/comm/comm_ring.hpp"
#include "tests/server/comm/comm_fixture.hpp"
#include "tests/server/push/push_fixture.hpp"
#include "tests/server/push/push_service_stand_in.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

// Runs an intercom server against a push service on loopback. Both ends meet in `push`, the state
// the server sends with and the tests adjust, and in `subscriber`, whose keys the pages register
// and the service is built with.
class CommPushTest : public PushFolder {
protected:
    // The push state comes first, because the trusted test CA, the loopback allowance and the
    // server all need it. The allowance has to be set before a page subscribes with the service's
    // address, or that request is refused.
    void SetUp() override {
        PushFolder::SetUp();
        push = start_push();
        trust_test_ca(*push);
        push->test_allow_loopback = true;  // the stand-in push service listens on loopback
        server = std::make_unique<CommServer>(folder.path(), clock, push);
        service = std::make_unique<PushServiceStandIn>(subscriber);
    }
    // The server goes first, so it can't send to a service that is already gone. Left to the
    // destructors the order would be the opposite, since `service` is declared last.
    void TearDown() override {
        server.reset();
        service.reset();
        PushFolder::TearDown();
    }

    // A page of a new person whose device has a push subscription.
    std::unique_ptr<Page> subscribed_page(const std::string& name) {
        auto p = std::make_unique<Page>(server->port());
        EXPECT_EQ(p->claim("device-" + name, name)["name"], name);
        // The path ends in the person's name, so the target of a received push tells whom it was
        // meant for.
        Json reply = p->request("commPushSubscribe", {{"deviceId", "device-" + name},
                                                      {"endpoint", service->endpoint("/push/" + name)},
                                                      {"keys", subscriber.keys()}});
        EXPECT_EQ(reply, (Json{{"ok", true}}));
        return p;
    }
    // The pushes received so far, once there are `n`, as {target, payload} in arrival order.
    std::vector<std::pair<std::string, Json>> pushes(std::size_t n) {
        // Waits for at least `n`, so more may come back. The list always starts at the first push
        // of the test, which is why later calls look at higher indexes instead of starting from 0.
        EXPECT_TRUE(eventually([&] { return service->received().size() >= n; }, 20s)) << "no push";
        std::vector<std::pair<std::string, Json>> out;
        for (auto& r : service->received()) out.emplace_back(r.target, Json::parse(r.payload));
        return out;
    }
    // The title is used twice, as the heading and as data.from, so for a call the expected "from"
    // includes the telephone sign.
    static Json payload(const std::string& title, const std::string& body, const std::string& kind) {
        return Json{{"title", title}, {"body", body}, {"icon", "vornchat-icon.png"}, {"data", {{"type", kind}, {"from", title}}}};
    }

    TempDir folder{"vorn-comm-push-"};
    FakeCommClock clock;
    // Shared with the running server, so a test can change a setting here and the next request
    // obeys it.
    std::shared_ptr<PushState> push;
    // One set of keys serves all devices of a test; only the endpoint path tells their pushes
    // apart.
    Subscriber subscriber;
    std::unique_ptr<CommServer> server;
    std::unique_ptr<PushServiceStandIn> service;
};

TEST_F(CommPushTest, ThePageGetsTheServersKey) {
    Page p(server->port());
    EXPECT_EQ(p.request("commGetVapidKey"), (Json{{"ok", true}, {"key", push_public_key(*push)}}));
}

TEST_F(CommPushTest, ChatIsPushedOnlyToPeopleWithNoPageShowing) {
    auto anna = subscribed_page("Anna");
    auto bo = subscribed_page("Bo");
    auto cy = subscribed_page("Cy");
    // Cy stays connected but hidden, which must count the same as having no page at all.
    cy->request("commVisible", {{"visible", false}});
    // Bo shows a page: nothing for Bo; Cy's only page is hidden: pushed.
    ASSERT_EQ(anna->request("commChatMessage", {{"text", "all"}})["ok"], true);
    auto got = pushes(1);
    EXPECT_EQ(got[0], (std::pair<std::string, Json>{"/push/Cy", payload("Anna", "all", "chat")}));

    cy.reset();  // closed altogether
    ASSERT_EQ(anna->request("commChatMessage", {{"to", "Cy"}, {"text", "you"}})["ok"], true);
    // Bo's message sits between the two for Cy: a wrong push to Bo would probably turn up among
    // the next ones and upset the count or the bodies.
    ASSERT_EQ(anna->request("commChatMessage", {{"to", "Bo"}, {"text", "bo"}})["ok"], true);
    ASSERT_EQ(anna->request("commChatMessage", {{"to", "Cy"}, {"text", "again"}})["ok"], true);
    got = pushes(3);
    // One push from the first round and two for Cy.
    ASSERT_EQ(got.size(), 3u);
    std::vector<Json> to_cy = {got[1].second, got[2].second};
    // The two deliveries may overtake each other, so they are sorted by body, "again" before
    // "you", and compared without regard to arrival.
    std::sort(to_cy.begin(), to_cy.end(), [](const Json& a, const Json& b) { return a["body"] < b["body"]; });
    EXPECT_EQ(to_cy, (std::vector<Json>{payload("Anna", "again", "chat"), payload("Anna", "you", "chat")}));
}

TEST_F(CommPushTest, ACalleeWithNoPageShowingIsRungByPushAndToldOfTheMissedCall) {
    auto a = subscribed_page("A");
    auto b = subscribed_page("B");
    b->request("commVisible", {{"visible", false}});
    // The payload's video flag selects the wording "Video call" in the push.
    ASSERT_EQ(a->request("commSignal", {{"to", "B"}, {"signalType", "offer"}, {"payload", {{"video", true}}}})["ok"], true);
    EXPECT_EQ(pushes(1)[0].second, payload("📞 A", "Video call - tap to answer", "call"));
    // Six seconds is the shortest pause after which a call rings again, and far from the 60
    // seconds at which it would time out instead.
    clock.advance(6s);  // the sweep rings again
    EXPECT_EQ(pushes(2)[1].second, payload("📞 A", "Video call - tap to answer", "call"));
    // Hanging up before any answer turns the call into a missed one, which the callee learns by a
    // third push.
    ASSERT_EQ(a->request("commSignal", {{"to", "B"}, {"signalType", "hangup"}})["ok"], true);
    EXPECT_EQ(pushes(3)[2].second, payload("📞 A", "Missed call", "missed"));
    // Each of the three went to the callee; the caller, whose page shows, got none.
    for (auto& [target, body] : pushes(3)) EXPECT_EQ(target, "/push/B");
}

// A subscription is kept under the device id the request names, the empty one included; what is
// refused says why.
TEST_F(CommPushTest, SubscriptionsAreKeptUnderTheNamedDeviceAndRefusalsSayWhy) {
    Page p(server->port());
    Json keys = subscriber.keys();
    std::string endpoint = service->endpoint("/push/x");
    EXPECT_EQ(p.request("commPushSubscribe", {{"deviceId", ""}, {"endpoint", endpoint}, {"keys", keys}}), (Json{{"ok", true}}));
    // Ties the page to the device "mine", which has no name yet. The next request names "other",
    // and must be filed under that and not under the page's own device.
    EXPECT_EQ(p.request("commHello", {{"deviceId", "mine"}})["name"], nullptr);
    EXPECT_EQ(p.request("commPushSubscribe", {{"deviceId", "other"}, {"endpoint", endpoint}, {"keys", keys}}),
              (Json{{"ok", true}}));
    Json subs = load_push_subscriptions(*push);
    // The entries are "" and "other". They share one endpoint, so equal endpoints neither replace
    // each other nor get refused.
    EXPECT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[""]["endpoint"], endpoint);
    EXPECT_EQ(p.request("commPushUnsubscribe", {{"deviceId", ""}}), (Json{{"ok", true}}));
    EXPECT_FALSE(load_push_subscriptions(*push).contains(""));

    // One answer covers a field that is missing and one of the wrong type, such as a number for
    // deviceId or a string for keys.
    const Json required = {{"ok", false}, {"error", "deviceId, endpoint, and keys are required"}};
    // Given when all fields are present but the address is plain http or lies in a private range,
    // IPv4 or IPv6, with or without a port.
    const Json not_public = {{"ok", false}, {"error", "endpoint must be an https:// address of a public host"}};
    struct Case {
        Json fields;
        Json reply;
    } refused[] = {
        {{{"endpoint", endpoint}, {"keys", keys}}, required},
        {{{"deviceId", 5}, {"endpoint", endpoint}, {"keys", keys}}, required},
        {{{"deviceId", "d"}, {"keys", keys}}, required},
        {{{"deviceId", "d"}, {"endpoint", endpoint}, {"keys", "k"}}, required},
        {{{"deviceId", "d"}, {"endpoint", "http://push.example.net/p"}, {"keys", keys}}, not_public},
        {{{"deviceId", "d"}, {"endpoint", "https://192.168.1.1/p"}, {"keys", keys}}, not_public},
        {{{"deviceId", "d"}, {"endpoint", "https://[fd00::1]:8443/p"}, {"keys", keys}}, not_public},
    };
    // The subscription of "other" is still stored, so the comparison shows that refusals leave
    // existing entries untouched too.
    std::string before = subs_text();
    for (auto& c : refused) EXPECT_EQ(p.request("commPushSubscribe", c.fields), c.reply) << c.fields;
    EXPECT_EQ(subs_text(), before);
}

// Without the test-only loopback allowance, a page can't point the server at this machine.
TEST_F(CommPushTest, LoopbackEndpointsAreRefused) {
    // Switched off after the server has started, which works because the server reads the same
    // state.
    push->test_allow_loopback = false;
    Page p(server->port());
    // The first address is the one that the other tests subscribe with successfully; the other two
    // name this machine by host name and by IPv6 address.
    for (std::string endpoint : {service->endpoint("/push/x"), std::string("https://localhost/p"), std::string("https://[::1]/p")})
        EXPECT_EQ(p.request("commPushSubscribe", {{"deviceId", "d"}, {"endpoint", endpoint}, {"keys", subscriber.keys()}}),
                  (Json{{"ok", false}, {"error", "endpoint must be an https:// address of a public host"}}))
            << endpoint;
    EXPECT_TRUE(load_push_subscriptions(*push).empty());
}

}  // namespace
}  // namespace vorn::test
