// Polled HTTP device drivers against loopback HTTP servers playing each device: the reads at
// connect and on every tick, changes reported once and only once, the requests of each action,
// and devices that answer errors, HTML, nothing at all, or hang up.
#include <gtest/gtest.h>

#include "tests/drivers/support/http_conversation.hpp"

namespace vorn::drivers_test {
namespace {

using Row = ConversationRow;

// Polls come round every 200 ms where a row watches the polling (the shortest period a driver
// takes, on a clock five times fast), and never where it checks the requests of actions in order.
const Json kFastPolls = {{"pollIntervalMs", 1000}};
// A factor for the driver's clock, not a period: 1000 ms on that clock pass in 1000 / 5 = 200 ms
// of real time. The rows hurry the clock because a shorter pollIntervalMs would not help;
// poll_period_test.cpp expects these drivers to raise it to 1 s. The rows that wait out "no answer
// within 10 s" pass 10.0 instead, which brings that wait down to about one real second.
constexpr double kFastClock = 5.0;
// 3600000 ms is an hour, and still six minutes on a clock ten times fast, so no timed poll falls
// between two actions. The requests a row lists are then just the read at connect and what its
// actions send, which is what makes checking their order possible.
const Json kNoPolls = {{"pollIntervalMs", 3600000}};

// Empty on purpose: what differs between tests travels in the row, and the instantiations below
// share this one suite under their own prefixes. A new driver needs a table and an INSTANTIATE
// line, not another fixture.
class PolledHttpDrivers : public ::testing::TestWithParam<Row> {};

// The one body behind the tables below. A row is filled by position: name, driver, settings, poll
// request, steps, then optionally the clock factor and one more string. Steps use designated
// initializers, which C++ accepts only in the order the fields are declared, so a new step must
// keep the sequence seen here: answers, action, params, requests, more_polls, states, events and
// so on.
TEST_P(PolledHttpDrivers, Converse) { play_row(GetParam()); }

// ---- generic-dimmer

const PollRequest kDimmerPoll{"GET", "/light"};

// Answers the same request as kDimmerPoll, so a step that gives a new status changes what later
// polls read. An answer stays in force until another takes its place: the second step of the first
// row gives none and still expects the status set by the first.
Answer dimmer_status(const std::string& json) { return {"GET", "/light", DeviceReply::json(json)}; }

// The query is part of the target, so each value the driver may send needs its own entry. The
// levels are those expected after bounding and rounding: 140.6 becomes 100, -3 becomes 0, the
// string "42.5" becomes 43, and a call with no level sends 100. The replies hold an empty object,
// so a state seen after an action has to come from the GET /light that follows it.
const std::vector<Answer> kDimmerControls = {
    {"GET", "/light?turn=on", DeviceReply::json("{}")},   {"GET", "/light?turn=off", DeviceReply::json("{}")},
    {"GET", "/light?level=100", DeviceReply::json("{}")}, {"GET", "/light?level=0", DeviceReply::json("{}")},
    {"GET", "/light?level=43", DeviceReply::json("{}")},
};

// Takes the first list by value, so the caller's list stays as it was and kDimmerControls can be
// used again by another row. The copy also means that passing the same vector for both parameters
// would work, since the insert never reads from the vector it is growing.
std::vector<Answer> plus(std::vector<Answer> answers, const std::vector<Answer>& more) {
    // Adds at the end, so the answers given by the row come first and the shared ones after them,
    // each group in its own order. An empty second list leaves the first as it is.
    answers.insert(answers.end(), more.begin(), more.end());
    // A parameter taken by value is moved out on return, so the joined list is not copied again
    // here.
    return answers;
}

// The number closing an expected event is a running total for the row, not a count for the step:
// the first row expects 1, still 1 after three more equal polls, then 2 once the light is switched
// on. "bright" is refused with an error and no request, while a 500 fails the action after its one
// request, with no status read behind it. HTML sent with a 200 must leave both states unset, and
// the next step shows polling goes on: level 7 arrives once the device answers JSON. These tables
// are built at start-up in the order written, so the constants they use must stand above them.
const std::vector<Row> kDimmerRows = {
    {"DimmerReportsEachChangeOnce", "generic-dimmer", kFastPolls, kDimmerPoll,
     {
         {.answers = {dimmer_status(R"({"ison":false,"level":30})")},
          .requests = {{"GET", "/light"}},
          .more_polls = 2,
          .states = {{"light.on", {}, false}, {"light.level", {}, 30}},
          .events = {{"stateChanged", {{"on", false}, {"level", 30}}, 1}}},
         // The same status again and again: nothing more is reported.
         {.more_polls = 3, .events = {{"stateChanged", {{"on", false}, {"level", 30}}, 1}}},
         // Switched on at the wall between two polls, the answer now in chunks.
         {.answers = {{"GET", "/light", [] {
                           // Only ison differs from the status before; level stays 30, yet the
                           // event is expected to carry both values. The lambda is called on the
                           // spot by the parentheses after its body, so the list receives a
                           // finished reply and not a function. It is there because a field has to
                           // be set after json() has built the reply, which a plain initializer
                           // has no room for.
                           auto r = DeviceReply::json(R"({"ison":true,"level":30,"source":"wall switch"})");
                           // A chunked body arrives in pieces with no total length announced, so
                           // the change is seen only if the pieces are joined before the JSON is
                           // parsed. The other replies in this table leave the flag alone.
                           r.chunked = true;
                           return r;
                       }()}},
          .more_polls = 2,
          .states = {{"light.on", {}, true}},
          .events = {{"stateChanged", {{"on", true}, {"level", 30}}, 2}}},
     },
     kFastClock},
    {"DimmerActionsSendTheirQueriesThenReadTheStatus", "generic-dimmer", kNoPolls, kDimmerPoll,
     {
         {.answers = plus({dimmer_status(R"({"ison":false,"level":0})")}, kDimmerControls), .requests = {{"GET", "/light"}}},
         {.answers = {dimmer_status(R"({"ison":true,"level":100})")},
          .action = "turnOn",
          .requests = {{"GET", "/light?turn=on"}, {"GET", "/light"}},
          .states = {{"light.on", {}, true}, {"light.level", {}, 100}},
          .events = {{"stateChanged", {{"on", true}, {"level", 100}}, 2}}},
         {.action = "setLevel", .params = {{"level", 140.6}}, .requests = {{"GET", "/light?level=100"}, {"GET", "/light"}}},
         {.action = "setLevel", .params = {{"level", -3}}, .requests = {{"GET", "/light?level=0"}, {"GET", "/light"}}},
         {.action = "setLevel", .params = {{"level", "42.5"}}, .requests = {{"GET", "/light?level=43"}, {"GET", "/light"}}},
         {.action = "setLevel", .requests = {{"GET", "/light?level=100"}, {"GET", "/light"}}},
         {.action = "setLevel", .params = {{"level", "bright"}}, .error = "level must be a number"},
         {.action = "turnOff", .requests = {{"GET", "/light?turn=off"}, {"GET", "/light"}}},
     }},
    {"DimmerControlAnswered500FailsTheAction", "generic-dimmer", kNoPolls, kDimmerPoll,
     {
         {.answers = {dimmer_status(R"({"ison":false,"level":0})"),
                      {"GET", "/light?turn=on", DeviceReply::status_only(500, "Internal Server Error", "<h1>oops</h1>")}},
          .requests = {{"GET", "/light"}}},
         {.action = "turnOn", .requests = {{"GET", "/light?turn=on"}}, .error = "HTTP 500"},
     }},
    {"DimmerAnsweringHtmlChangesNothing", "generic-dimmer", kFastPolls, kDimmerPoll,
     {
         {.answers = {{"GET", "/light", DeviceReply::status_only(200, "OK", "<html><body>Login</body></html>")}},
          .requests = {{"GET", "/light"}},
          .more_polls = 2,
          .log = "status poll failed: reply is not JSON",
          .absent = {{"light.on"}, {"light.level"}}},
         {.answers = {dimmer_status(R"({"ison":true,"level":7})")}, .more_polls = 2, .states = {{"light.level", {}, 7}}},
     },
     kFastClock},
    {"DimmerThatStopsAnsweringIsGivenUpOnAndPolledAgain", "generic-dimmer", kFastPolls, kDimmerPoll,
     {
         {.answers = {{"GET", "/light", DeviceReply::silence()}},
          .requests = {{"GET", "/light"}},
          .log = "status poll failed: no answer within 10 s",
          .also = [](LoopbackHttpDevice& device, RunningDriver&) { EXPECT_TRUE(device.wait_closed_by_client(1)); }},
         {.answers = {dimmer_status(R"({"ison":true,"level":55})")}, .more_polls = 2, .states = {{"light.level", {}, 55}}},
     },
     10.0},
    {"DimmerHangingUpIsLogged", "generic-dimmer", kNoPolls, kDimmerPoll,
     {{.answers = {{"GET", "/light", DeviceReply::hangup()}}, .requests = {{"GET", "/light"}}, .log = "status poll failed: fetch failed"}}},
};

// The lambda names each test after its row, as in
// GenericDimmer/PolledHttpDrivers.Converse/DimmerHangingUpIsLogged; without it googletest would
// number them, and inserting a row would shift the numbers. Row names must therefore be unique
// within a table and made of letters, digits and underscores, or registration fails.
INSTANTIATE_TEST_SUITE_P(GenericDimmer, PolledHttpDrivers, ::testing::ValuesIn(kDimmerRows),
                         [](const auto& info) { return info.param.name; });

// ---- http-relay and shelly

const PollRequest kRelayPoll{"GET", "/relay/0"};

// Takes the whole target because a relay is switched and read at different ones:
// "/relay/2?turn=toggle" needs its own answer beside "/relay/2", which returns the state the
// driver reads back afterwards.
Answer relay_answer(const std::string& target, const std::string& json) { return {"GET", target, DeviceReply::json(json)}; }

// Both drivers poll the same path but differ in two ways a shared change could blur. For "ison":1
// http-relay keeps the number 1, while shelly reports true. When a switch request is refused,
// http-relay fails the action with "HTTP 500", while shelly only logs "HTTP 503"; neither reads
// the relay afterwards. With no relay given, number 0 is switched. The relay goes into the path,
// so "1/../../reboot" and -1 must be turned down before a request is sent, while the string "1" is
// accepted. The connection count of 1 is checked after the first read and three more polls.
const std::vector<Row> kRelayRows = {
    {"RelayKeepsIsonAsTheBoardSendsIt", "http-relay", kFastPolls, kRelayPoll,
     {
         {.answers = {relay_answer("/relay/0", R"({"ison":1})")},
          .requests = {{"GET", "/relay/0"}},
          .more_polls = 3,
          .states = {{"relay.on", "0", 1}},
          .events = {{"stateChanged", {{"relay", 0}, {"on", 1}}, 1}}},
         {.answers = {relay_answer("/relay/0", R"({"ison":0})")},
          .more_polls = 2,
          .states = {{"relay.on", "0", 0}},
          .events = {{"stateChanged", {{"relay", 0}, {"on", 0}}, 2}}},
     },
     kFastClock},
    {"RelayActionsSwitchTheirRelayThenReadIt", "http-relay", kNoPolls, kRelayPoll,
     {
         {.answers = {relay_answer("/relay/0", R"({"ison":false})"), relay_answer("/relay/0?turn=on", "{}"),
                      relay_answer("/relay/2?turn=toggle", "{}"), relay_answer("/relay/2", R"({"ison":true})"),
                      {"GET", "/relay/3?turn=off", DeviceReply::status_only(500, "Internal Server Error")}},
          .requests = {{"GET", "/relay/0"}},
          .states = {{"relay.on", "0", false}}},
         {.action = "toggle",
          .params = {{"relay", 2}},
          .requests = {{"GET", "/relay/2?turn=toggle"}, {"GET", "/relay/2"}},
          .states = {{"relay.on", "2", true}},
          .events = {{"stateChanged", {{"relay", 2}, {"on", true}}}}},
         {.answers = {relay_answer("/relay/0", R"({"ison":true})")},
          .action = "turnOn",
          .requests = {{"GET", "/relay/0?turn=on"}, {"GET", "/relay/0"}},
          .states = {{"relay.on", "0", true}}},
         {.action = "turnOff", .params = {{"relay", 3}}, .requests = {{"GET", "/relay/3?turn=off"}}, .error = "HTTP 500"},
         {.action = "turnOn", .params = {{"relay", "1/../../reboot"}}, .error = "relay must be a whole number from 0"},
         {.action = "toggle", .params = {{"relay", -1}}, .error = "relay must be a whole number from 0"},
     }},
    {"ShellyTurnsIsonIntoABooleanOverOneKeptAliveConnection", "shelly", kFastPolls, kRelayPoll,
     {
         {.answers = {relay_answer("/relay/0", R"({"ison":1,"has_timer":false,"timer_remaining":0,"source":"http"})")},
          .requests = {{"GET", "/relay/0"}},
          .more_polls = 3,
          .states = {{"relay.on", "0", true}},
          .events = {{"stateChanged", {{"relay", 0}, {"on", true}}, 1}},
          .also = [](LoopbackHttpDevice& device, RunningDriver&) { EXPECT_EQ(device.connections_accepted(), 1u); }},
         {.answers = {{"GET", "/relay/0", DeviceReply::status_only(200, "OK", "<html>Shelly web UI</html>")}},
          .more_polls = 2,
          .log = "status poll (relay 0) failed: reply is not JSON"},
     },
     kFastClock},
    {"ShellyLogsAFailedSwitchInsteadOfFailing", "shelly", kNoPolls, kRelayPoll,
     {
         {.answers = {relay_answer("/relay/0", R"({"ison":false})"),
                      {"GET", "/relay/1?turn=on", DeviceReply::status_only(503, "Service Unavailable")},
                      relay_answer("/relay/1?turn=off", "{}"), relay_answer("/relay/1", R"({"ison":false})")},
          .requests = {{"GET", "/relay/0"}}},
         {.action = "turnOn", .params = {{"relay", 1}}, .requests = {{"GET", "/relay/1?turn=on"}}, .log = "setRelay(1, on) failed: HTTP 503"},
         {.action = "turnOff",
          .params = {{"relay", "1"}},
          .requests = {{"GET", "/relay/1?turn=off"}, {"GET", "/relay/1"}},
          .states = {{"relay.on", "1", false}}},
     }},
};

INSTANTIATE_TEST_SUITE_P(Relays, PolledHttpDrivers, ::testing::ValuesIn(kRelayRows),
                         [](const auto& info) { return info.param.name; });

// ---- zone-hub

const PollRequest kZonePoll{"GET", "/zones"};

// One reply carries the whole map of zones, keyed by zone name. A step that changes one zone has
// to repeat the others unchanged, as the first row does with zone 1 when "patio" appears.
Answer zones(const std::string& json) { return {"GET", "/zones", DeviceReply::json(json)}; }

// The value expected in the event when zone 1 is first seen. It repeats the numbers of the first
// reply in the table below, so the two must be changed together.
const Json kZone1 = {{"on", true}, {"level", 40}, {"target", 70}};
// The same for "patio", which joins in the second step. Its false and 0 are real readings and must
// be reported like other values, not taken for absent ones.
const Json kPatio = {{"on", false}, {"level", 0}, {"target", 65}};

// The event totals go 1, 2, 3: adding "patio" reports that zone alone, and raising zone 1 from 40
// to 80 reports the whole zone again, with its unchanged on and target. In the actions the zone
// name is percent-encoded, since a bare "&" in "kitchen & hall" would end the parameter early.
// Level 250 is cut to 100 and target 68.6 rounds to 69. A call with no target sends 70, which the
// device here answers with 500, so the action fails and no read of the zones follows. Zone 1 gives
// the same query as a number or as a string.
const std::vector<Row> kZoneRows = {
    {"ZoneHubReportsChangedZonesAndNewOnesWhole", "zone-hub", kFastPolls, kZonePoll,
     {
         {.answers = {zones(R"({"1":{"on":true,"level":40,"target":70}})")},
          .requests = {{"GET", "/zones"}},
          .more_polls = 2,
          .states = {{"light.on", "1", true}, {"light.level", "1", 40}, {"climate.target", "1", 70}},
          .events = {{"stateChanged", {{"zone", "1"}, {"field", "status"}, {"value", kZone1}}, 1}}},
         {.answers = {zones(R"({"1":{"on":true,"level":40,"target":70},"patio":{"on":false,"level":0,"target":65}})")},
          .more_polls = 2,
          .states = {{"light.on", "patio", false}, {"light.level", "patio", 0}, {"climate.target", "patio", 65}},
          .events = {{"stateChanged", {{"zone", "patio"}, {"field", "status"}, {"value", kPatio}}, 2}}},
         {.answers = {zones(R"({"1":{"on":true,"level":80,"target":70},"patio":{"on":false,"level":0,"target":65}})")},
          .more_polls = 2,
          .states = {{"light.level", "1", 80}},
          .events = {{"stateChanged", {{"zone", "1"}, {"field", "status"}, {"value", {{"on", true}, {"level", 80}, {"target", 70}}}}, 3}}},
     },
     kFastClock},
    {"ZoneHubActionsEncodeTheZoneAndBoundTheLevel", "zone-hub", kNoPolls, kZonePoll,
     {
         {.answers = {zones(R"({})"), {"GET", "/light?zone=kitchen%20%26%20hall&turn=on", DeviceReply::json("{}")},
                      {"GET", "/light?zone=1&level=100", DeviceReply::json("{}")},
                      {"GET", "/light?zone=1&turn=off", DeviceReply::json("{}")},
                      {"GET", "/climate?zone=1&target=69", DeviceReply::json("{}")},
                      {"GET", "/climate?zone=1&target=70", DeviceReply::status_only(500, "Internal Server Error")}},
          .requests = {{"GET", "/zones"}}},
         {.action = "lightOn",
          .params = {{"zone", "kitchen & hall"}},
          .requests = {{"GET", "/light?zone=kitchen%20%26%20hall&turn=on"}, {"GET", "/zones"}}},
         {.action = "lightSetLevel", .params = {{"zone", 1}, {"level", 250}}, .requests = {{"GET", "/light?zone=1&level=100"}, {"GET", "/zones"}}},
         {.action = "lightOff", .params = {{"zone", "1"}}, .requests = {{"GET", "/light?zone=1&turn=off"}, {"GET", "/zones"}}},
         {.action = "climateSetTarget", .params = {{"zone", "1"}, {"target", 68.6}}, .requests = {{"GET", "/climate?zone=1&target=69"}, {"GET", "/zones"}}},
         {.action = "climateSetTarget", .params = {{"zone", "1"}}, .requests = {{"GET", "/climate?zone=1&target=70"}}, .error = "HTTP 500"},
         {.action = "lightOn", .error = "zone is required"},
     }},
};

// The table keeps its own prefix, so its row names need to be unique among themselves but may
// repeat one used under another prefix.
INSTANTIATE_TEST_SUITE_P(ZoneHub, PolledHttpDrivers, ::testing::ValuesIn(kZoneRows),
                         [](const auto& info) { return info.param.name; });

// ---- philips-hue

const std::string kHueKey = "Zq7hueApplicationKey0123456789abcdefABCD";
// The application key is part of the path, so any URL the driver logs would show it. That is why
// the first row below waits for "/api/(application key)/lights" in the log. The string is joined
// at start-up and needs kHueKey defined before it.
const std::string kHueLights = "/api/" + kHueKey + "/lights";
// Holds the full path, key included, so the poll is matched only when the driver puts the username
// setting into the URL unchanged.
const PollRequest kHuePoll{"GET", kHueLights};
// Each Hue row joins this with one of the poll settings through with(), because the driver needs a
// username before it starts polling.
const Json kHueSettings = {{"username", kHueKey}};

// Takes any JSON, not just a map of lights: the bridge reports a refusal as an array holding an
// "error" object, and the first row sends one through here in an ordinary JSON reply. Success has
// to be judged from the body.
Answer hue_lights(const std::string& json) { return {"GET", kHueLights, DeviceReply::json(json)}; }

// Brightness runs to 254 on the bridge and to 100 in the driver: 254 reads as 100, 127 as 50, and
// 1 as 0, since 1 / 254 is about 0.4 %. The other way, 50 is sent as 127, 180 is first cut to 100
// and sent as 254, and 0 switches the light off with "bri":1. Light 3 has no "bri", so no level
// may appear for it. The first event total is 3, one for each light; a change of brightness alone
// makes it 4. The key comes after the clock factor by position, so rows at normal speed must still
// spell out 1.0.
const std::vector<Row> kHueRows = {
    {"HueReportsEachLightOnChange", "philips-hue", with(kHueSettings, kFastPolls), kHuePoll,
     {
         {.answers = {hue_lights(R"({"1":{"name":"Desk","state":{"on":true,"bri":254}},)"
                                 R"("2":{"name":"Hall","state":{"on":false,"bri":127}},"3":{"name":"Plug","state":{"on":true}}})")},
          .requests = {{"GET", kHueLights}},
          .more_polls = 3,
          .states = {{"light.on", "1", true}, {"light.level", "1", 100}, {"light.on", "2", false}, {"light.level", "2", 50},
                     {"light.on", "3", true}},
          .events = {{"stateChanged", {{"lightId", "2"}, {"on", false}}, 3}},
          .log = "Polling http://127.0.0.1:",
          .absent = {{"light.level", "3"}},
          .also = [](LoopbackHttpDevice&, RunningDriver& driver) { EXPECT_TRUE(driver.events.wait_log("/api/(application key)/lights")); }},
         {.answers = {hue_lights(R"({"1":{"name":"Desk","state":{"on":true,"bri":1}},)"
                                 R"("2":{"name":"Hall","state":{"on":false,"bri":127}},"3":{"name":"Plug","state":{"on":true}}})")},
          .more_polls = 2,
          .states = {{"light.level", "1", 0}},
          .events = {{"stateChanged", {{"lightId", "1"}, {"on", true}}, 4}}},
         {.answers = {hue_lights(R"([{"error":{"type":1,"address":"/lights","description":"unauthorized user"}}])")},
          .more_polls = 2,
          .log = "status poll failed: unauthorized user"},
     },
     kFastClock, kHueKey},
    {"HueSetsLightStatesWithPutAndReadsThemBack", "philips-hue", with(kHueSettings, kNoPolls), kHuePoll,
     {
         {.answers = {hue_lights(R"({"1":{"name":"Desk","state":{"on":false,"bri":10}},"2":{"state":{"on":false,"bri":10}}})"),
                      {"PUT", kHueLights + "/1/state", DeviceReply::json(R"([{"success":{"/lights/1/state/on":true}}])")},
                      {"PUT", kHueLights + "/2/state", DeviceReply::json(R"([{"success":{"/lights/2/state/on":false}}])")},
                      {"PUT", kHueLights + "/9/state",
                       DeviceReply::json(R"([{"error":{"type":3,"address":"/lights/9/state","description":"resource, /lights/9/state, not available"}}])")}},
          .requests = {{"GET", kHueLights}}},
         {.action = "setBrightness",
          .params = {{"lightId", "2"}, {"level", 0}},
          .requests = {{"PUT", kHueLights + "/2/state", R"({"on":false,"bri":1})", {{"content-type", "application/json"}}},
                       {"GET", kHueLights}}},
         {.action = "setBrightness",
          .params = {{"lightId", "2"}, {"level", 50}},
          .requests = {{"PUT", kHueLights + "/2/state", R"({"on":true,"bri":127})"}, {"GET", kHueLights}}},
         {.action = "setBrightness",
          .params = {{"lightId", 1}, {"level", 180}},
          .requests = {{"PUT", kHueLights + "/1/state", R"({"on":true,"bri":254})"}, {"GET", kHueLights}}},
         {.answers = {hue_lights(R"({"1":{"name":"Desk","state":{"on":true,"bri":10}},"2":{"state":{"on":false,"bri":10}}})")},
          .action = "lightOn",
          .params = {{"lightId", "1"}},
          .requests = {{"PUT", kHueLights + "/1/state", R"({"on":true})"}, {"GET", kHueLights}},
          .states = {{"light.on", "1", true}}},
         {.action = "lightOff", .params = {{"lightId", "9"}}, .requests = {{"PUT", kHueLights + "/9/state", R"({"on":false})"}},
          .log = "setLightState(9) failed: resource, /lights/9/state, not available"},
         {.action = "discoverLights",
          .requests = {{"GET", kHueLights}},
          .states = {{"discovery.nodes", {}, R"([{"address":"1","name":"Desk"},{"address":"2","name":"Light 2"}])"}},
          .events = {{"nodesDiscovered", {{"count", 2}}}}},
         {.action = "lightOn", .error = "lightId is required"},
     },
     1.0, kHueKey},
    {"HueKeepsTheKeyOutOfFailuresItLogs", "philips-hue", with(kHueSettings, kNoPolls), kHuePoll,
     {
         {.answers = {{"GET", kHueLights, DeviceReply::hangup()}}, .requests = {{"GET", kHueLights}}, .log = "status poll failed: fetch failed"},
         {.answers = {{"PUT", kHueLights + "/4/state", DeviceReply::hangup()}},
          .action = "lightOn",
          .params = {{"lightId", "4"}},
          .requests = {{"PUT", kHueLights + "/4/state"}},
          .log = "setLightState(4) failed: fetch failed"},
         {.action = "discoverLights", .requests = {{"GET", kHueLights}}, .log = "discoverLights failed: fetch failed"},
     },
     1.0, kHueKey},
};

// Row names show up in test listings and results, so they describe the behaviour and must not
// contain the key.
INSTANTIATE_TEST_SUITE_P(PhilipsHue, PolledHttpDrivers, ::testing::ValuesIn(kHueRows),
                         [](const auto& info) { return info.param.name; });

// ---- roku

const PollRequest kRokuPoll{"GET", "/query/media-player"};

// Builds the player status around one varying attribute. The state is pasted in without XML
// escaping, so pass plain words such as "play" or "stop"; a quote or "<" would break the document.
Answer roku_player(const std::string& state) {
    // The raw literal and the ordinary one after it are joined by the compiler before the first
    // "+", which then has the std::string state on its right. The target must stay equal to that
    // of kRokuPoll, or the polls would find no answer here.
    return {"GET", "/query/media-player",
            DeviceReply::xml(R"(<?xml version="1.0" encoding="UTF-8" ?>)"
                             "\n<player error=\"false\" state=\"" + state + "\">\n <format audio=\"aac\" video=\"hevc\"/>\n</player>\n")};
}

// Targets are written as they travel, already percent-encoded: "é" is two bytes in UTF-8 and
// becomes %C3%A9, and the slash in "hulu/live" becomes %2F so that it does not start a new path
// segment. Rows that want a refusal pass their own reply, such as the 503 for Back.
Answer roku_post(const std::string& target, DeviceReply reply = DeviceReply::text("")) { return {"POST", target, reply}; }

// media.on is true for "play" and false for "pause". Both actions press the same Play key, so the
// request cannot tell them apart, and each step supplies the player state to be read back. The
// count of 3 status reads is one at connect, one after play and one after pause. A call without
// its key or app id is logged and sends nothing. The app list varies the attributes between
// entries and holds "Hulu &amp; Live", which must come out as "Hulu & Live". In the last row the
// clock runs ten times fast to shorten the 10 s wait, while the hourly poll still stays out of the
// way.
const std::vector<Row> kRokuRows = {
    {"RokuReportsThePlayStateOnChange", "roku", kFastPolls, kRokuPoll,
     {
         {.answers = {roku_player("play")},
          .requests = {{"GET", "/query/media-player"}},
          .more_polls = 2,
          .states = {{"media.on", {}, true}, {"media.playState", {}, "play"}},
          .events = {{"stateChanged", {{"playState", "play"}}, 1}}},
         {.answers = {roku_player("pause")},
          .more_polls = 2,
          .states = {{"media.on", {}, false}, {"media.playState", {}, "pause"}},
          .events = {{"stateChanged", {{"playState", "pause"}}, 2}}},
         // No player element: "unknown", once.
         {.answers = {{"GET", "/query/media-player", DeviceReply::xml("<error>no media player</error>")}},
          .more_polls = 3,
          .states = {{"media.playState", {}, "unknown"}},
          .events = {{"stateChanged", {{"playState", "unknown"}}, 3}}},
     },
     kFastClock},
    {"RokuPressesKeysAndLaunchesApps", "roku", kNoPolls, kRokuPoll,
     {
         {.answers = {roku_player("pause"), roku_post("/keypress/Play"), roku_post("/keypress/Home"),
                      roku_post("/keypress/VolumeMute"), roku_post("/keypress/Lit_%C3%A9"), roku_post("/launch/12"),
                      roku_post("/keypress/Back", DeviceReply::status_only(503, "Service Unavailable")),
                      roku_post("/launch/hulu%2Flive", DeviceReply::status_only(404, "Not Found"))},
          .requests = {{"GET", "/query/media-player"}},
          .states = {{"media.playState", {}, "pause"}}},
         {.answers = {roku_player("play")},
          .action = "play",
          .requests = {{"POST", "/keypress/Play"}, {"GET", "/query/media-player"}},
          .states = {{"media.playState", {}, "play"}}},
         {.answers = {roku_player("pause")},
          .action = "pause",
          .requests = {{"POST", "/keypress/Play"}, {"GET", "/query/media-player"}},
          .states = {{"media.playState", {}, "pause"}}},
         {.action = "home", .requests = {{"POST", "/keypress/Home"}}},
         {.action = "mute", .requests = {{"POST", "/keypress/VolumeMute"}}},
         {.action = "sendKey", .params = {{"key", "Lit_é"}}, .requests = {{"POST", "/keypress/Lit_%C3%A9"}}},
         {.action = "sendKey", .log = "sendKey: key is required"},
         {.action = "launchApp", .params = {{"appId", "12"}}, .requests = {{"POST", "/launch/12"}}},
         {.action = "launchApp", .log = "launchApp: appId is required"},
         {.action = "back", .requests = {{"POST", "/keypress/Back"}}, .log = "keypress(Back) failed: HTTP 503"},
         {.action = "launchApp", .params = {{"appId", "hulu/live"}}, .requests = {{"POST", "/launch/hulu%2Flive"}},
          .log = "launchApp failed: HTTP 404"},
         {.also = [](LoopbackHttpDevice& device, RunningDriver&) {
              // "home", "mute" and the others press their key and read nothing back.
              EXPECT_EQ(device.count("GET", "/query/media-player"), 3u);
          }},
     }},
    {"RokuListsItsApps", "roku", kNoPolls, kRokuPoll,
     {
         {.answers = {roku_player("stop"),
                      {"GET", "/query/apps",
                       DeviceReply::xml("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<apps>\n"
                                        "\t<app id=\"tvinput.hdmi1\" type=\"tvin\" version=\"1.0.0\">HDMI 1</app>\n"
                                        "\t<app id=\"12\" subtype=\"ndka\" type=\"appl\" version=\"4.2.81179021\">Netflix</app>\n"
                                        "\t<app id=\"2285\" type=\"appl\" version=\"6.0\">Hulu &amp; Live</app>\n</apps>\n")}},
          .requests = {{"GET", "/query/media-player"}}},
         {.action = "discoverApps",
          .requests = {{"GET", "/query/apps"}},
          .states = {{"discovery.nodes", {},
                      R"([{"address":"tvinput.hdmi1","name":"HDMI 1"},{"address":"12","name":"Netflix"},{"address":"2285","name":"Hulu & Live"}])"}},
          .events = {{"appsDiscovered", {{"count", 3}}}}},
     }},
    {"RokuThatStopsAnsweringIsGivenUpOn", "roku", kNoPolls, kRokuPoll,
     {
         {.answers = {roku_player("stop"), {"GET", "/query/apps", DeviceReply::silence()}}, .requests = {{"GET", "/query/media-player"}}},
         {.action = "discoverApps", .requests = {{"GET", "/query/apps"}}, .log = "discoverApps failed: no answer within 10 s"},
     },
     10.0},
};

// As with the other tables, a row added above is picked up here without further registration.
INSTANTIATE_TEST_SUITE_P(Roku, PolledHttpDrivers, ::testing::ValuesIn(kRokuRows),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::drivers_test
