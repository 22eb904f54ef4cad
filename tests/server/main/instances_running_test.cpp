// Instances whose drivers run: add, actions, states and events on "/ws", stop, start, edit,
// delete, and the boot of the saved instances after a restart.
#include <gtest/gtest.h>

#include "instances_fixture.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::of_type;
using test::read_until;
using test::Reply;
using test::WsClient;

const std::string OK = R"({"ok":true})";
// Eight U+2022 bullets. The tests use it both ways: as the text the config reply shows in place of
// a password, and as the value a client sends back to mean "unchanged".
const std::string MASK = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// Compared with whole reply bodies, so an extra field or other spacing fails too. dump() escapes
// quotes: the message Instance "desk" already exists becomes {"error":"Instance \"desk\" already
// exists"}.
std::string error_body(const std::string& message) { return Json{{"error", message}}.dump(); }

class RunningInstances : public test::InstancesTest {
protected:
    // gtest builds a new fixture object for each test, so each body begins with a server already
    // started. Calling start_server() again inside a test is how a restart is made; the saved
    // instances carry over.
    RunningInstances() { start_server(); }
    // Dereferenced anew at each call, so after a second start_server() the requests go to whatever
    // server then points to.
    test::InstanceServer& api() { return *server; }
    std::unique_ptr<WsClient> open_ws() { return std::make_unique<WsClient>(api().port(), "/ws", api().cookie()); }
    // Waits until the instance's states hold `key` (set by the driver on its own thread).
    Json state_once(const std::string& id, const std::string& key) {
        Json states;
        // The result of eventually is dropped: on a timeout the caller gets the last states read,
        // and its own comparison fails and prints them.
        eventually([&] {
            states = api().get_json("/api/instances/" + id + "/state");
            return states.contains(key);
        });
        return states;
    }
};

TEST_F(RunningInstances, AddSavesAnnouncesAndRunsTheDriver) {
    // Opened before the add, so the announcement can't go out before anyone listens.
    auto ws = open_ws();
    ASSERT_EQ(api().post("/api/instances", lamp("desk")).body, OK);

    std::vector<Json> seen;
    Json added = read_until(*ws, of_type("instanceAdded"), &seen);
    EXPECT_EQ(added, (Json{{"type", "instanceAdded"}, {"instanceId", "desk"}}));
    // onConnect runs right after the start, so its state may come before or after the announcement.
    auto connected = [](const Json& m) { return m.value("type", "") == "state" && m["state"]["id"] == "connected"; };
    // Messages read while waiting for instanceAdded are gone from the socket but kept in seen. If
    // the connected state is among them, another read_until would wait for a message that has
    // already been taken.
    bool early = std::any_of(seen.begin(), seen.end(), connected);
    if (!early) read_until(*ws, connected);

    // The file is compared as text, not as parsed JSON, which pins the key order, the two-space
    // indent, empty settings written as {} and no newline at the end.
    EXPECT_EQ(config_text(),
              "{\n  \"instances\": [\n    {\n      \"id\": \"desk\",\n      \"driver\": \"lamp\",\n"
              "      \"connection\": {\n        \"transport\": \"http\"\n      },\n      \"settings\": {}\n    }\n  ]\n}");
    // The list shows "on" and null, yet other tests also run setLevel, fail and showConfig: what
    // is listed here doesn't limit what can be called.
    EXPECT_EQ(api().get_json("/api/instances"),
              Json::parse(R"([{"id":"desk","driver":"lamp","displayName":"Test lamp","running":true,"category":"light",)"
                          R"("actions":["on",null],"events":["switched"]}])"));
    EXPECT_EQ(state_once("desk", "connected"), (Json{{"connected", true}}));
    EXPECT_EQ(api().post("/api/instances", lamp("desk")).body, error_body("Instance \"desk\" already exists"));
}

TEST_F(RunningInstances, ActionsReachTheDriverAndItsStatesAndEventsReachTheSocket) {
    ASSERT_EQ(api().post("/api/instances", lamp("desk")).body, OK);
    // Without this wait the socket could open before onConnect has set its state, and the snapshot
    // compared below would lack it.
    state_once("desk", "connected");
    auto ws = open_ws();
    Json snapshot = read_until(*ws, of_type("instance"));
    EXPECT_EQ(snapshot, (Json{{"type", "instance"}, {"instanceId", "desk"}, {"state", {{"connected", true}}}}));

    EXPECT_EQ(api().post("/api/instances/desk/action/on").body, OK);
    // read_until passes over messages that don't match, so the order of these two reads matters:
    // "on" sends its state before its event, and an event that came first would be lost here.
    EXPECT_EQ(read_until(*ws, of_type("state")),
              Json::parse(R"({"type":"state","instanceId":"desk","state":{"id":"power","value":true}})"));
    EXPECT_EQ(read_until(*ws, of_type("event")),
              Json::parse(R"({"type":"event","instanceId":"desk","event":{"id":"switched","params":{"on":true}}})"));

    // The room comes back as the state's instanceKey on the socket, while the stored state joins
    // both parts in its name: id level and key kitchen give level#kitchen with value 40. A state
    // without a key, such as power, keeps the bare id.
    EXPECT_EQ(api().post("/api/instances/desk/action/setLevel", Json{{"value", 40}, {"room", "kitchen"}}).body, OK);
    EXPECT_EQ(read_until(*ws, of_type("state")),
              Json::parse(R"({"type":"state","instanceId":"desk","state":{"id":"level","instanceKey":"kitchen","value":40}})"));
    EXPECT_EQ(api().get_json("/api/instances/desk/state"),
              Json::parse(R"({"connected":true,"power":true,"level#kitchen":40})"));

    // setLevel changed a state but emitted no event, so the one entry is from "on".
    Json events = api().get_json("/api/instances/desk/events");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["id"], "switched");
    EXPECT_EQ(events[0]["params"], (Json{{"on", true}}));
    EXPECT_TRUE(events[0]["t"].is_number_unsigned());

    EXPECT_EQ(api().post("/api/instances/desk/action/x").body, error_body("Unknown action: x"));
    // A body that doesn't parse is refused with 400 even though the action exists and also runs
    // without a body.
    EXPECT_EQ(api().post("/api/instances/desk/action/on", "{nope").status, 400u);

    // A handler that throws is answered at once; the failure arrives as the instance's last error.
    EXPECT_EQ(api().post("/api/instances/desk/action/fail").body, OK);
    // Polled, because the reply doesn't wait for the handler. The text joins the action's name and
    // the failure: "action:fail: " and "bulb missing". Row 0 is desk, the only instance here.
    EXPECT_TRUE(eventually([&] {
        return api().get_json("/api/health")["health"][0]["lastError"] == "action:fail: bulb missing";
    }));
}

// Action params 200,000 arrays deep would overflow the driver thread's stack when written out for
// the driver: the body is refused before it gets there, and the instance goes on.
TEST_F(RunningInstances, ParamsNestedTooDeepAreRefusedBeforeTheDriver) {
    ASSERT_EQ(api().post("/api/instances", lamp("desk")).body, OK);
    state_once("desk", "connected");
    // Well-formed JSON, so the nesting is the one thing to refuse: 200,000 opening and as many
    // closing brackets inside {"value":...}, 400,010 bytes in all.
    std::string deep = R"({"value":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
    Reply refused = api().post("/api/instances/desk/action/setLevel", deep);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, error_body("Invalid JSON: nested more than 32 deep"));
    EXPECT_EQ(api().post("/api/instances/desk/action/on").body, OK);
    // The exact comparison also shows that the refused setLevel left no level state beside power.
    EXPECT_EQ(state_once("desk", "power"), (Json{{"connected", true}, {"power", true}}));
}

TEST_F(RunningInstances, StopStartEditAndDeleteAreSavedAndAnnounced) {
    ASSERT_EQ(api().post("/api/instances", lamp("desk", {{"poll", 5}})).body, OK);
    ASSERT_EQ(api().post("/api/instances/desk/action/on").body, OK);
    // The action is answered before its handler is done, so power is awaited here; the states
    // compared after the stop depend on it.
    state_once("desk", "power");
    auto ws = open_ws();

    // While running: the connection and non-keyvalue settings are refused, keyvalue ones taken.
    EXPECT_EQ(api().put("/api/instances/desk", Json{{"connection", {{"host", "h"}}}}).body,
              error_body("Stop the instance before editing its connection"));
    // poll was added as 5, so 1 is a real change, and poll is not a keyvalue setting.
    EXPECT_EQ(api().put("/api/instances/desk", Json{{"settings", {{"poll", 1}}}}).body,
              error_body("Stop the instance before editing its settings"));
    // A null connection counts as no change, so it passes while the instance runs, where
    // {"host":"h"} did not.
    EXPECT_EQ(api().put("/api/instances/desk", Json{{"settings", {{"names", {{"1", "Hall"}}}}}, {"connection", nullptr}}).body, OK);
    EXPECT_EQ(read_until(*ws, of_type("instanceEdited"))["instanceId"], "desk");
    // Settings are merged key by key, not replaced: poll stays 5 from the add and names comes from
    // the edit. The two refused edits left no trace.
    EXPECT_EQ(config_json()["instances"][0]["settings"], (Json{{"poll", 5}, {"names", {{"1", "Hall"}}}}));

    // Kept to show that a stop leaves the file as it was: being stopped is not recorded there, so
    // a later boot can't tell such an instance from a running one.
    std::string saved = config_text();
    EXPECT_EQ(api().post("/api/instances/desk/stop").body, OK);
    EXPECT_EQ(read_until(*ws, of_type("instanceStopped"))["instanceId"], "desk");
    EXPECT_EQ(config_text(), saved);
    EXPECT_EQ(api().get_json("/api/instances")[0]["running"], false);
    // The states outlive the stop as they last were, so connected still reads true while running
    // is false.
    EXPECT_EQ(api().get_json("/api/instances/desk/state"), Json::parse(R"({"connected":true,"power":true})"));
    EXPECT_EQ(api().post("/api/instances/desk/action/on").body, error_body("Instance is stopped"));
    EXPECT_EQ(api().post("/api/instances/desk/stop").body, error_body("Instance not running, or doesn't exist"));

    EXPECT_EQ(api().put("/api/instances/desk", Json{{"settings", {{"poll", 1}}}, {"label", "Desk"}}).body, OK);
    EXPECT_EQ(api().post("/api/instances/desk/start").body, OK);
    EXPECT_EQ(read_until(*ws, of_type("instanceStarted"))["instanceId"], "desk");
    EXPECT_EQ(api().post("/api/instances/desk/start").body, error_body("Instance already running, or doesn't exist"));
    // The new start runs with the edited settings and keeps the events of the first run.
    ASSERT_EQ(api().post("/api/instances/desk/action/showConfig").body, OK);
    // showConfig makes the driver publish the configuration it was given as the state "config",
    // which lets the test see what really reached it.
    Json config = state_once("desk", "config")["config"];
    EXPECT_EQ(config["settings"]["poll"], 1);
    // The one event is from the "on" before the stop; the "on" sent while stopped was refused and
    // added none.
    EXPECT_EQ(api().get_json("/api/instances/desk/events").size(), 1u);

    // Deleted while running, with no stop first. The file keeps an empty instances array.
    EXPECT_EQ(api().del("/api/instances/desk").body, OK);
    EXPECT_EQ(read_until(*ws, of_type("instanceRemoved"))["instanceId"], "desk");
    EXPECT_EQ(config_text(), "{\n  \"instances\": []\n}");
    EXPECT_EQ(api().get("/api/instances").body, "[]");
    EXPECT_EQ(api().del("/api/instances/desk").body, error_body("No such instance"));
}

TEST_F(RunningInstances, PasswordsAreMaskedAndTheMaskSentBackKeepsThem) {
    ASSERT_EQ(api().post("/api/instances", lamp("desk", {{"password", "hunter2"}, {"poll", 5}})).body, OK);
    Reply config = api().get("/api/instances/desk/config");
    // Searched in the raw body, so the password may not turn up under any other field either.
    EXPECT_EQ(config.body.find("hunter2"), std::string::npos);
    Json shown = Json::parse(config.body);
    EXPECT_EQ(shown["settings"], (Json{{"password", MASK}, {"poll", 5}}));
    EXPECT_EQ(shown["passwordMask"], MASK);
    EXPECT_EQ(shown["maskedSettings"], Json::array({"password"}));

    // Sent back unchanged, the mask is no change: allowed even while the instance runs.
    EXPECT_EQ(api().put("/api/instances/desk", Json{{"settings", {{"password", MASK}, {"names", Json::object()}}}}).body, OK);
    // Anything but the mask counts as a new password, which is not taken while the instance runs.
    EXPECT_EQ(api().put("/api/instances/desk", Json{{"settings", {{"password", "other"}}}}).body,
              error_body("Stop the instance before editing its settings"));
    // Neither edit may touch the saved password: the first must not write the bullets, and the
    // second was refused.
    EXPECT_EQ(config_json()["instances"][0]["settings"]["password"], "hunter2");

    // The driver gets the real password, never the mask.
    ASSERT_EQ(api().post("/api/instances/desk/action/showConfig").body, OK);
    EXPECT_EQ(state_once("desk", "config")["config"]["settings"]["password"], "hunter2");

    ASSERT_EQ(api().post("/api/instances/desk/stop").body, OK);
    // A mixed edit: the mask leaves hunter2 in place while poll goes from 5 to 6. The empty names
    // object expected below is left from the edit made while running.
    EXPECT_EQ(api().put("/api/instances/desk", Json{{"settings", {{"password", MASK}, {"poll", 6}}}}).body, OK);
    EXPECT_EQ(config_json()["instances"][0]["settings"], (Json{{"password", "hunter2"}, {"poll", 6}, {"names", Json::object()}}));
    EXPECT_EQ(api().put("/api/instances/desk", Json{{"settings", {{"password", "new"}}}}).body, OK);
    EXPECT_EQ(config_json()["instances"][0]["settings"]["password"], "new");
}

TEST_F(RunningInstances, ARestartBootsTheSavedInstancesAgain) {
    ASSERT_EQ(api().post("/api/instances", lamp("a")).body, OK);
    // The add is answered with 400, yet the instance is not dropped, which is why b can turn up
    // again after the restart.
    ASSERT_EQ(api().post("/api/instances", Json{{"id", "b"}, {"driver", "broken"}}).status, 400u);
    ASSERT_EQ(api().post("/api/instances", lamp("c")).body, OK);  // writes "b" to the file too
    ASSERT_EQ(api().post("/api/instances/c/stop").body, OK);

    // Successful starts are printed to stdout and failed ones to stderr, so both are captured. The
    // captures end right after start_server() returns, so the boot lines must be written by then.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    start_server();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // A stopped instance is saved like any other: every saved instance is started at boot.
    EXPECT_NE(out.find("Started instance \"a\" (lamp)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Started instance \"c\" (lamp)\n"), std::string::npos) << out;
    EXPECT_NE(err.find("Failed to start instance \"b\" (broken) at boot: "), std::string::npos) << err;

    // b keeps its place between a and c although it failed to start. The health rows follow the
    // same order, so index 1 there is b as well.
    Json rows = api().get_json("/api/instances");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["id"], "a");
    EXPECT_EQ(rows[1]["id"], "b");
    EXPECT_EQ(rows[2]["id"], "c");
    EXPECT_EQ(rows[0]["running"], true);
    EXPECT_EQ(rows[1]["running"], false);
    // Converting to std::string throws if lastError is null, so a missing error fails the test
    // here.
    std::string last_error = api().get_json("/api/health")["health"][1]["lastError"];
    EXPECT_TRUE(last_error.starts_with("load: ")) << last_error;
    EXPECT_NE(last_error.find("no device here"), std::string::npos) << last_error;
    EXPECT_EQ(api().post("/api/instances/a/action/on").body, OK);
}

// Boot starts several instances side by side, more than there are cores; the listing keeps the
// saved order whichever finishes first.
TEST_F(RunningInstances, ManyInstancesBootInTheirSavedOrder) {
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        ids.push_back("lamp-" + std::to_string(19 - i));  // saved in an order no sort gives
        // i % 7 == 3 picks i = 3, 10 and 17, so lamp-16, lamp-9 and lamp-2 get the driver that
        // fails. The last add, i = 19, is a working lamp, so a save follows the last failure and
        // puts all twenty in the file.
        ASSERT_EQ(api().post("/api/instances", i % 7 == 3 ? Json{{"id", ids.back()}, {"driver", "broken"}} : lamp(ids.back())).status,
                  i % 7 == 3 ? 400u : 200u);
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    start_server();
    // The text is not compared, but each capture has to be ended before another on the same stream
    // can begin.
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    Json rows = api().get_json("/api/instances");
    std::vector<std::string> listed;
    for (auto& row : rows) listed.push_back(row["id"]);
    EXPECT_EQ(listed, ids);
    // The listing has the order of the adds, so the index gives the same rule as above: rows 3, 10
    // and 17 are not running.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]["running"], i % 7 != 3) << ids[i];
}

TEST_F(RunningInstances, AnInstanceWhoseDriverIsGoneAtBootStaysSaved) {
    ASSERT_EQ(api().post("/api/instances", lamp("a")).body, OK);
    // A second driver made from the lamp's files under the key "old", so the add succeeds.
    // Removing the folder afterwards leaves a saved instance with nothing to load.
    fs::create_directories(folder / "drivers/old");
    fs::copy(folder / "drivers/lamp", folder / "drivers/old", fs::copy_options::recursive);
    ASSERT_EQ(api().post("/api/instances", Json{{"id", "gone"}, {"driver", "old"}, {"connection", {{"transport", "http"}}}}).body, OK);
    fs::remove_all(folder / "drivers/old");

    testing::internal::CaptureStderr();
    start_server();
    std::string err = testing::internal::GetCapturedStderr();
    // One text for three places: after the boot message on stderr, behind "load: " in the health
    // row, and bare in the reply to a start.
    std::string missing = (folder / "drivers/old/manifest.json").string() + ": No such file or directory (os error 2)";
    EXPECT_NE(err.find("Failed to start instance \"gone\" (old) at boot: " + missing), std::string::npos) << err;
    Json health = api().get_json("/api/health")["health"];
    ASSERT_EQ(health.size(), 2u);
    EXPECT_EQ(health[1], (Json{{"id", "gone"}, {"driverKey", "old"}, {"running", false}, {"lastError", "load: " + missing}}));

    // The next save keeps it in the file.
    ASSERT_EQ(api().put("/api/instances/a", Json{{"label", "A"}}).body, OK);
    Json saved = config_json()["instances"];
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1]["id"], "gone");
    // A start by hand looks for the driver again and fails with the same error as at boot.
    EXPECT_EQ(api().post("/api/instances/gone/start").body,
              error_body(missing));
}

}  // namespace
}  // namespace vorn
