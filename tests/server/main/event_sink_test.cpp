/*
 * Pushes driver events through one sink and checks where each kind ends up. States go to the live
 * hub; emitted events go to the hub, the recent list and the automation queue; errors go to stderr
 * and the last error; log lines go to stdout. The fixture hands the sink its shared objects, sends
 * on the test's own thread, then looks into those objects. Hub messages are read back through a
 * receiver subscribed before the first send.
 */
#include "server/main/event_sink.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

class EventSinkTest : public ::testing::Test {
protected:
    EventSinkTest() {
        receiver = live.subscribe([] {});
        sink = make_event_sink("hall", live, recent, automations, last_error);
    }
    void send(DriverEvent e) { (*sink)(std::move(e)); }
    // Takes out what waits without blocking, so a second call returns just the messages published
    // since the first.
    std::vector<std::string> published() {
        std::vector<std::string> out;
        while (auto m = receiver->try_recv()) out.push_back(**m);
        return out;
    }

    // The receiver is declared after its hub, so it is destroyed first.
    LiveHub live = live_hub_new();
    std::unique_ptr<LiveHub::Receiver> receiver;
    std::shared_ptr<RecentEvents> recent = std::make_shared<RecentEvents>();
    std::shared_ptr<AutomationEventQueue> automations = std::make_shared<AutomationEventQueue>();
    std::shared_ptr<LastError> last_error = std::make_shared<LastError>();
    EventSink sink;
};

TEST_F(EventSinkTest, StatesArePublishedWithTheirInstanceKeyOnlyWhenGiven) {
    send(DriverStateEvent{"light.on", "kitchen", true});
    send(DriverStateEvent{"volume", std::nullopt, 12});
    EXPECT_EQ(published(), (std::vector<std::string>{
                               R"({"type":"state","instanceId":"hall","state":{"id":"light.on","instanceKey":"kitchen","value":true}})",
                               R"({"type":"state","instanceId":"hall","state":{"id":"volume","value":12}})",
                           }));
    EXPECT_TRUE(recent->events.empty());
    EXPECT_EQ(automations->size(), 0u);
}

TEST_F(EventSinkTest, EventsArePublishedKeptWithTheirTimeAndSentToTheAutomations) {
    send(DriverEmitEvent{"pressed", std::nullopt});
    send(DriverEmitEvent{"switched", Json{{"on", true}}});
    EXPECT_EQ(published(), (std::vector<std::string>{
                               R"({"type":"event","instanceId":"hall","event":{"id":"pressed"}})",
                               R"({"type":"event","instanceId":"hall","event":{"id":"switched","params":{"on":true}}})",
                           }));
    ASSERT_EQ(recent->events.size(), 2u);
    const Json& kept = recent->events[1];
    // Three keys are "id", "params" and "t"; the kept copy has no instance id.
    EXPECT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept["id"], "switched");
    EXPECT_EQ(kept["params"], (Json{{"on", true}}));
    EXPECT_TRUE(kept["t"].is_number_unsigned());
    // Tells milliseconds since 1970 from seconds, which would be near 1.7 billion and fail here.
    EXPECT_GT(kept["t"].get<std::uint64_t>(), 1700000000000u);
    EXPECT_FALSE(recent->events[0].contains("params"));

    auto first = automations->try_pop();
    auto second = automations->try_pop();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->instance_id, "hall");
    EXPECT_EQ(first->event_id, "pressed");
    EXPECT_EQ(second->event_id, "switched");
}

TEST_F(EventSinkTest, KeepsTheFiftyNewestEvents) {
    // One more than the list holds: the 51st event pushes out "e1", so "e2" is now the oldest.
    for (int i = 1; i <= 51; ++i) send(DriverEmitEvent{"e" + std::to_string(i), std::nullopt});
    ASSERT_EQ(recent->events.size(), 50u);
    EXPECT_EQ(recent->events.front()["id"], "e2");
    EXPECT_EQ(recent->events.back()["id"], "e51");
}

TEST_F(EventSinkTest, EventsStillReachTheAutomationsWithNoPageOpenAndAreDroppedOnceTheyAreGone) {
    receiver.reset();
    send(DriverEmitEvent{"pressed", std::nullopt});
    EXPECT_EQ(automations->size(), 1u);
    automations->close();
    send(DriverEmitEvent{"pressed", std::nullopt});  // dropped without a word
    // Both events were kept: neither the missing receiver nor the closed queue stops the
    // recording.
    EXPECT_EQ(recent->events.size(), 2u);
}

TEST_F(EventSinkTest, ErrorsArePrintedAndTheNewestIsTheLastError) {
    testing::internal::CaptureStderr();
    send(DriverErrorEvent{"connection", "ECONNREFUSED 10.0.0.9:23"});
    send(DriverErrorEvent{"action:on", "bulb missing"});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[hall] error in connection: ECONNREFUSED 10.0.0.9:23\n[hall] error in action:on: bulb missing\n");
    // The stored text is "context: message", without the "[hall] error in " that stderr gets.
    EXPECT_EQ(last_error->text, "action:on: bulb missing");
    EXPECT_TRUE(published().empty());
}

TEST_F(EventSinkTest, LogLinesArePrintedAsTheDriverGaveThem) {
    testing::internal::CaptureStdout();
    send(DriverLogEvent{"[lamp] ready"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[lamp] ready\n");
    EXPECT_FALSE(last_error->text);
}

}  // namespace
}  // namespace vorn
