// POST "/api/bindings/auto-generate" over a real server, from two running test drivers.
#include "content_fixture.hpp"

namespace vorn {
namespace {

using test::ContentTest;
using test::Reply;
namespace bhttp = boost::beast::http;

class GenerateRouteTest : public ContentTest {
protected:
    // Runs the add on the server's own runtime and blocks until it is done; a value in `refused`
    // means it failed. The ASSERT leaves only this helper, so the test itself goes on after a
    // refusal.
    void add_running(const std::string& id, const std::string& driver) {
        SavedInstance saved{id, driver, std::nullopt, Json{{"transport", "http"}}, Json::object()};
        auto refused = asio::co_spawn(runtime.io(), state->instances->add(saved), asio::use_future).get();
        ASSERT_FALSE(refused) << *refused;
    }
    // The driver's states as it last reported them.
    Json states_of(const std::string& id) {
        // The lambda dereferences the record unchecked, so `id` must name an instance already
        // added.
        return state->instances->find(id, [](const InstanceRecord* record) { return current_states(*record); });
    }
};

TEST_F(GenerateRouteTest, NoInstancesAddNothingButStillAnnounce) {
    Reply r = call(bhttp::verb::post, "/api/bindings/auto-generate");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true,"added":0})");
    // Nothing added means nothing to save, so the file isn't created even though the message goes
    // out.
    EXPECT_FALSE(std::filesystem::exists(folder / "bindings.json"));
    auto messages = live_messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["type"], "bindings");
    EXPECT_EQ(messages[0]["bindings"], get_json("/api/bindings"));
}

TEST_F(GenerateRouteTest, TwoRunningInstancesGiveTheirBindings) {
    add_running("den", "dimmer");
    add_running("panel", "alarm");
    // The dimmer reports its channel 2 once it is connected.
    ASSERT_TRUE(test::eventually([&] { return states_of("den").contains("brightness#2"); })) << states_of("den");
    // Drops what was published while the instances started, so it isn't taken for a result of the
    // press.
    live_messages();

    // The request needs no JSON: plain text under text/plain is accepted, where the PUT route
    // answers 415.
    Reply r = call(bhttp::verb::post, "/api/bindings/auto-generate", "ignored", "text/plain");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true,"added":2})");

    // The suffix "2" comes from the dimmer's state key "brightness#2", which is why the test waits
    // for that state before pressing.
    Json expected = Json::parse(R"({
      "light": [{"id": "<random>", "name": "Test dimmer",
                 "onFn": {"kind": "action", "instanceId": "den", "actionId": "turnOn"},
                 "offFn": {"kind": "action", "instanceId": "den", "actionId": "turnOff"},
                 "levelFn": {"instanceId": "den", "actionId": "setLevel"},
                 "onState": {"instanceId": "den", "stateId": "power"},
                 "levelState": {"instanceId": "den", "stateId": "brightness"},
                 "fixedArgs": {}, "stateSuffix": "2"}],
      "switch": [], "climate": [],
      "security": [{"id": "<random>", "name": "Test alarm",
                    "onFn": {"kind": "action", "instanceId": "panel", "actionId": "armAway"},
                    "offFn": {"kind": "action", "instanceId": "panel", "actionId": "disarm"},
                    "fixedArgs": {}}],
      "media": [], "sensor": [], "generic": [], "customCategories": [], "glbs": [], "pages": []})");
    Json saved = test::read_json_file(folder / "bindings.json");
    // Matching lets the drawn ids vary; the equalities after it then require the file, the GET and
    // the message to carry the same ones.
    test::expect_matches(expected, saved);
    EXPECT_EQ(get_json("/api/bindings"), saved);
    std::vector<Json> announced;
    // Running drivers may publish messages of other types in between, so only the bindings ones
    // are counted.
    for (auto& m : live_messages())
        if (m["type"] == "bindings") announced.push_back(m["bindings"]);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0], saved);

    // Both are bound now: a second press adds nothing, writes nothing new and still announces.
    r = call(bhttp::verb::post, "/api/bindings/auto-generate");
    EXPECT_EQ(r.body, R"({"ok":true,"added":0})");
    // A binding made anew would have a newly drawn id, so equality shows that the earlier ones
    // were kept.
    EXPECT_EQ(test::read_json_file(folder / "bindings.json"), saved);
}

TEST_F(GenerateRouteTest, AFailedSaveAnswers500AndAnnouncesNothing) {
    // An instance is needed here: with nothing to add no file is written, and the bad path would
    // go unnoticed.
    add_running("panel", "alarm");
    auto path = folder / "missing" / "bindings.json";
    ::setenv("VORN_BINDINGS", path.c_str(), 1);
    live_messages();
    Reply r = call(bhttp::verb::post, "/api/bindings/auto-generate");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(Json::parse(r.body), Json({{"error", path.string() + ": No such file or directory (os error 2)"}}));
    for (auto& m : live_messages()) EXPECT_NE(m["type"], "bindings");
}

}  // namespace
}  // namespace vorn
