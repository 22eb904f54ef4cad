#include <gtest/gtest.h>

#include "automation_fixture.hpp"
#include "common/store_file.hpp"
#include "server/automations/automation_routes.hpp"
#include "server/live/live_hub.hpp"
#include "tests/support/loopback_server.hpp"

namespace vorn {
namespace {

namespace bhttp = boost::beast::http;
using test::Reply;

class RoutesTest : public test::AutomationFixture {
protected:
    RoutesTest() {
        auto router = std::make_shared<http::Router>();
        router->add_protected(automation_routes(state));
        server = std::make_unique<test::LoopbackServer>(runtime, router);
        // Subscribed before any request is made, so no message is missed. The callback does
        // nothing because live_messages() fetches the messages itself.
        live = state->live.subscribe([] {});
    }
    // Members are destroyed in reverse order, so without this the live receiver would go while the
    // server was still running.
    ~RoutesTest() override { server.reset(); }

    Reply call(bhttp::verb method, const std::string& target, const std::string& body = {}) {
        return test::request(server->port(), method, target, body);
    }
    Reply post(const std::string& target, const Json& body) { return call(bhttp::verb::post, target, body.dump()); }
    Json get_json(const std::string& target) { return Json::parse(call(bhttp::verb::get, target).body); }
    // Empties the queue: a second call returns only what came in between, and a call whose result
    // is dropped clears earlier messages. It doesn't wait, since a change is announced before its
    // request is answered.
    std::vector<std::string> live_messages() {
        std::vector<std::string> out;
        while (auto m = live->try_recv()) out.push_back(**m);
        return out;
    }
    // The placeholder lets a comparison with an absent file fail with a readable text.
    std::string file_text(const std::filesystem::path& path) { return read_file_bytes(path).value_or("<missing>"); }

    std::unique_ptr<test::LoopbackServer> server;
    std::unique_ptr<LiveHub::Receiver> live;
};

// One step is the least a macro may have, so these steps make a body valid wherever the test is
// about something else.
const Json STEPS = Json::array({{{"type", "action"}, {"instanceId", "lamp"}, {"actionId", "on"}}});

// Nothing has been saved yet: the lists read as empty arrays, the settings as an empty object.
TEST_F(RoutesTest, FreshInstallationListsNothing) {
    EXPECT_EQ(call(bhttp::verb::get, "/api/macros").body, "[]");
    EXPECT_EQ(call(bhttp::verb::get, "/api/automations").body, "[]");
    EXPECT_EQ(call(bhttp::verb::get, "/api/settings").body, "{}");
}

TEST_F(RoutesTest, MacroValidation) {
    const std::string message = "{\"error\":\"name and at least one step are required\"}";
    // An empty or blank body and JSON that isn't an object get the same answer as an object with
    // missing fields. A name of 0, false or empty text counts as missing, and the steps must be a
    // non-empty array.
    const std::string bodies[] = {
        "", "  \r\n", "[]", "5",
        Json({{"name", "x"}, {"steps", Json::array()}}).dump(),
        Json({{"name", "x"}, {"steps", Json::object()}}).dump(),
        Json({{"name", 0}, {"steps", STEPS}}).dump(),
        Json({{"name", false}, {"steps", STEPS}}).dump(),
        Json({{"name", ""}, {"steps", STEPS}}).dump(),
    };
    for (auto& body : bodies) {
        Reply r = call(bhttp::verb::post, "/api/macros", body);
        EXPECT_EQ(r.status, 400u) << body;
        EXPECT_EQ(r.body, message) << body;
    }
    // Text that can't be parsed is also a 400, but its message comes from the parser, so only its
    // being a text is checked.
    Reply bad = call(bhttp::verb::post, "/api/macros", "{\"name\": ");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_TRUE(Json::parse(bad.body)["error"].is_string());
    // A refused body must leave no trace, neither a file nor a message.
    EXPECT_FALSE(std::filesystem::exists(automations().macros_path));
    EXPECT_TRUE(live_messages().empty());
}

// A body of 0.95 MB in one object (a minute of a worker with the library's own parse) and steps
// 200,000 arrays deep (a stack overflow once copied) are both refused at once.
TEST_F(RoutesTest, WideAndDeepBodiesAreRefusedAndTheServerStaysUp) {
    std::string wide = R"({"name":"x","steps":[1],"junk":{)";
    // Builds "k0":0,"k1":0 and so on, with no comma before the first. The keys all differ, so each
    // one counts as a member of its own.
    for (int i = 0; i < 95'000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    wide += "}}";
    Reply refused = call(bhttp::verb::post, "/api/macros", wide);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, R"({"error":"Invalid JSON: an object has more than 10000 members"})");

    // The brackets are balanced, so the text is valid JSON and only its depth can be the reason
    // for refusing it.
    std::string deep = R"({"name":"x","steps":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
    Reply too_deep = call(bhttp::verb::post, "/api/macros", deep);
    EXPECT_EQ(too_deep.status, 400u);
    EXPECT_EQ(too_deep.body, R"({"error":"Invalid JSON: nested more than 32 deep"})");

    EXPECT_FALSE(std::filesystem::exists(automations().macros_path));
    // An ordinary save afterwards shows that the server still works.
    EXPECT_EQ(post("/api/macros", {{"name", "After"}, {"steps", STEPS}}).status, 200u);
}

TEST_F(RoutesTest, SavingMacrosStoresAnnouncesAndReplaces) {
    // Three keys here are put to the test: a null trigger and the unknown "extra" are dropped,
    // while an empty list of conditions is kept.
    Reply first = post("/api/macros", {{"name", "Evening"}, {"steps", STEPS}, {"trigger", nullptr},
                                       {"conditions", Json::array()}, {"extra", 1}});
    ASSERT_EQ(first.status, 200u);
    Json reply = Json::parse(first.body);
    std::string id = reply["id"];
    EXPECT_EQ(id.rfind("macro-", 0), 0u);
    EXPECT_EQ(first.body, "{\"ok\":true,\"id\":\"" + id + "\"}");
    EXPECT_EQ(live_messages(), std::vector<std::string>{"{\"type\":\"macrosChanged\"}"});

    Json stored = {{"id", id}, {"name", "Evening"}, {"steps", STEPS}, {"conditions", Json::array()}};
    EXPECT_EQ(get_json("/api/macros"), Json::array({stored}));
    // The file holds the same list that the API returns, in its indented form.
    EXPECT_EQ(file_text(automations().macros_path), to_pretty(Json::array({stored})));

    // Two more without ids in quick succession keep distinct ids.
    std::string second = Json::parse(post("/api/macros", {{"name", "B"}, {"steps", STEPS}}).body)["id"];
    std::string third = Json::parse(post("/api/macros", {{"name", "C"}, {"steps", STEPS}}).body)["id"];
    EXPECT_NE(second, third);

    // Saving with an existing id replaces that macro in its place; keys the body lacks are gone.
    post("/api/macros", {{"id", id}, {"name", "Late"}, {"steps", STEPS}, {"trigger", {{"type", "time"}, {"time", "23:00"}}}});
    // Still three macros, so the save added none, and the replaced one is again first. Its
    // "conditions" are gone because the new body had none.
    Json list = get_json("/api/macros");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], Json({{"id", id}, {"name", "Late"}, {"steps", STEPS}, {"trigger", {{"type", "time"}, {"time", "23:00"}}}}));
}

TEST_F(RoutesTest, ClientChosenIds) {
    // An id of empty text or 0 counts as none given, and the macro gets a generated one.
    EXPECT_EQ(Json::parse(post("/api/macros", {{"id", ""}, {"name", "x"}, {"steps", STEPS}}).body)["id"].get<std::string>().rfind("macro-", 0), 0u);
    EXPECT_EQ(Json::parse(post("/api/macros", {{"id", 0}, {"name", "x"}, {"steps", STEPS}}).body)["id"].get<std::string>().rfind("macro-", 0), 0u);
    // Other ids are kept with their type: 7 comes back as a number, not as "7". An empty array
    // passes as a name, although 0, false and "" don't.
    EXPECT_EQ(post("/api/macros", {{"id", 7}, {"name", Json::array()}, {"steps", STEPS}}).body, "{\"ok\":true,\"id\":7}");
    EXPECT_EQ(get_json("/api/macros")[2]["name"], Json::array());
    // Only text ids match a path: the number 7 can be neither run nor deleted through one.
    EXPECT_EQ(call(bhttp::verb::post, "/api/macros/7/run").status, 404u);
    // Deleting answers 200 even when nothing matches; the count of three below proves that the
    // macro with the number 7 is still there.
    EXPECT_EQ(call(bhttp::verb::delete_, "/api/macros/7").status, 200u);
    EXPECT_EQ(get_json("/api/macros").size(), 3u);
}

TEST_F(RoutesTest, DeletingByTextId) {
    post("/api/macros", {{"id", "a b"}, {"name", "x"}, {"steps", STEPS}});
    post("/api/macros", {{"id", "keep"}, {"name", "y"}, {"steps", STEPS}});
    // Drops the messages of the two saves, so that the list checked at the end holds those of the
    // deletions only.
    live_messages();
    // The id in the path is percent-decoded before it is compared: "a%20b" finds "a b".
    EXPECT_EQ(call(bhttp::verb::delete_, "/api/macros/a%20b").body, "{\"ok\":true}");
    EXPECT_EQ(get_json("/api/macros").size(), 1u);
    // Nothing to remove still rewrites the file and announces the change.
    std::filesystem::remove(automations().macros_path);
    EXPECT_EQ(call(bhttp::verb::delete_, "/api/macros/nothing").status, 200u);
    EXPECT_TRUE(std::filesystem::exists(automations().macros_path));
    EXPECT_EQ(live_messages(), (std::vector<std::string>{"{\"type\":\"macrosChanged\"}", "{\"type\":\"macrosChanged\"}"}));
}

TEST_F(RoutesTest, AutomationsSaveWithTheirOwnRules) {
    // The name and the trigger are there, so the missing action alone causes the refusal.
    Reply missing = post("/api/automations", {{"name", "x"}, {"trigger", {{"type", "time"}}}});
    EXPECT_EQ(missing.status, 400u);
    EXPECT_EQ(missing.body, "{\"error\":\"name, trigger, and action are required\"}");
    Reply ok = post("/api/automations", {{"action", {{"instanceId", "lamp"}, {"actionId", "on"}}},
                                         {"conditions", {{"op", "=="}}},  // an object: not stored
                                         {"trigger", {{"type", "event"}}},
                                         {"name", "Door"}});
    ASSERT_EQ(ok.status, 200u);
    std::string id = Json::parse(ok.body)["id"];
    EXPECT_EQ(id.rfind("auto-", 0), 0u);
    Json stored = get_json("/api/automations")[0];
    // Compared as text to pin the order of the keys as well: id, name, trigger, action, although
    // the body sent them in another order.
    EXPECT_EQ(stored.dump(), Json({{"id", id}, {"name", "Door"}, {"trigger", {{"type", "event"}}},
                                   {"action", {{"instanceId", "lamp"}, {"actionId", "on"}}}}).dump());
    EXPECT_EQ(live_messages(), std::vector<std::string>{"{\"type\":\"automationsChanged\"}"});
    EXPECT_EQ(call(bhttp::verb::delete_, "/api/automations/" + id).status, 200u);
    // Deleting the last automation leaves a file with an empty list, not an absent file.
    EXPECT_EQ(file_text(automations().automations_path), "[]");
}

TEST_F(RoutesTest, RunRoutesStartRunsWithoutWaiting) {
    post("/api/macros", {{"id", "m1"}, {"name", "M"}, {"steps", STEPS}});
    post("/api/automations", {{"id", "a1"}, {"name", "A"}, {"trigger", {{"type", "event"}}},
                              {"action", {{"instanceId", "lamp"}, {"actionId", "toggle"}}}});
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(bhttp::verb::post, "/api/macros/m1/run").body, "{\"ok\":true}");
    // A second run of the same macro is accepted without regard to the first; both reach the
    // recorder.
    EXPECT_EQ(call(bhttp::verb::post, "/api/macros/m1/run").body, "{\"ok\":true}");
    // Macro runs go on after their replies. Without this wait "toggle" could be recorded before
    // the second "on".
    ASSERT_TRUE(recorder.wait_for(2));
    EXPECT_EQ(call(bhttp::verb::post, "/api/automations/a1/run").body, "{\"ok\":true}");
    // The automation's own action is handed over before the reply, so the output and the recorder
    // can be read at once. Starting a macro directly prints no line of its own.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[automation] \"A\" fired\n");
    EXPECT_EQ(recorder.action_ids(), (std::vector<std::string>{"on", "on", "toggle"}));

    Reply none = call(bhttp::verb::post, "/api/macros/ghost/run");
    EXPECT_EQ(none.status, 404u);
    EXPECT_EQ(none.body, "{\"error\":\"No such macro\"}");
    EXPECT_EQ(call(bhttp::verb::post, "/api/automations/ghost/run").body, "{\"error\":\"No such automation\"}");
}

TEST_F(RoutesTest, SettingsUpdates) {
    struct Case { std::string body; std::string stored; };
    // Each body replaces the settings as a whole: after the second case stored both keys, the
    // third leaves only the latitude. Numeric text becomes a number, text that is no number or
    // overflows (1e999) becomes null, and null becomes 0.0. Empty text drops the key, an array
    // with one text reads as that text, and other keys are ignored.
    const Case cases[] = {
        {R"({"latitude":"52.5","longitude":13,"other":1})", R"({"latitude":52.5,"longitude":13.0})"},
        {R"({"latitude":"north","longitude":"1e999"})", R"({"latitude":null,"longitude":null})"},
        {R"({"latitude":null})", R"({"latitude":0.0})"},
        {R"({"latitude":"","longitude":[" 7 "]})", R"({"longitude":7.0})"},
        {R"({})", R"({})"},
        {R"([1,2])", R"({})"},
    };
    for (auto& c : cases) {
        {
            // The lock lives in a block of its own so that it is released before the request,
            // whose handler resets this same cache on another thread.
            std::lock_guard lock(automations().sun_times.mutex);
            automations().sun_times.value = SunTimesCache{"2026-06-21", "02:42", "19:33"};
        }
        // The cache is filled before every request, so finding it empty below proves that this
        // very request cleared it, even if the body set no place.
        Reply r = call(bhttp::verb::put, "/api/settings", c.body);
        EXPECT_EQ(r.body, "{\"ok\":true}") << c.body;
        EXPECT_EQ(call(bhttp::verb::get, "/api/settings").body, c.stored) << c.body;
        EXPECT_EQ(file_text(automations().settings_path), to_pretty(Json::parse(c.stored)));
        std::lock_guard lock(automations().sun_times.mutex);
        EXPECT_FALSE(automations().sun_times.value) << "the sun times are recomputed for the new place";
    }
    EXPECT_EQ(call(bhttp::verb::put, "/api/settings", "{").status, 400u);
    EXPECT_TRUE(live_messages().empty());  // settings send no live message
}

TEST_F(RoutesTest, UnwritableStoreStillAnswersAndKeepsTheChangeInMemory) {
    // The folder doesn't exist, so writing the file must fail.
    automations().macros_path = folder.path() / "no-such-folder" / "macros.json";
    testing::internal::CaptureStderr();
    Reply r = post("/api/macros", {{"id", "m"}, {"name", "x"}, {"steps", STEPS}});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 200u);
    // Only the start is compared, because the reason after the colon depends on the system.
    EXPECT_EQ(err.rfind("Failed to write " + automations().macros_path.string() + ": ", 0), 0u) << err;
    EXPECT_EQ(get_json("/api/macros").size(), 1u);
}

}  // namespace
}  // namespace vorn
