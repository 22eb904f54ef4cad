// The cloud drivers that carry one long-lived API key or personal token, against fake vendor
// services reached through the test's CONNECT proxy under the vendors' real host names: where each
// puts its credential, the requests of its actions and polls, replies turned into states and
// events, refusals, a hung service and an outage, and that no credential ever shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>

#include "tests/drivers/support/cloud_proxy.hpp"
#include "tests/drivers/support/conversation.hpp"
#include "tests/drivers/support/driver_harness.hpp"

namespace vorn::drivers_test {
namespace {

using Shape = DeviceReply::Shape;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One request the vendor's service must see.
struct ApiKeyCloudCall {
    // Checked as one string with host and target, such as "GET api.lifx.com/v1/lights/all", so a
    // difference in any of the three shows up as a single failure with both sides complete.
    std::string method;
    // Written without a port, since the port is cut from the Host header before the comparison.
    // The fake service picks its answer by method and path alone, so a driver that asked the wrong
    // host would still get a reply, and this field is what catches it.
    std::string host;    // the vendor's host name the driver asked for
    // Holds the query in the driver's own order and encoding: the device AA:BB:CC must arrive as
    // "AA%3ABB%3ACC". For vendors that take their key in the query, this comparison is also the
    // check of the credential.
    std::string target;  // path and query, exactly
    // Null means that the body is not looked at, not that it must be empty. Otherwise both sides
    // are compared as parsed JSON, so spacing in the driver's text makes no difference.
    Json body = nullptr;  // the JSON body, when not null
    // Other headers of the request are not checked, so an empty list says nothing about the
    // credential. It is enough for one row of a driver to name its authorization header and for
    // the rest to leave it out.
    Headers headers = {};  // these headers (lower-case names) exactly
};

// One scripted run of one driver, played by run_api_key_cloud_row. The table fills it with
// designated initializers, which C++ accepts only in the order of declaration, so moving a field
// here breaks the rows that name it, and a new field needs a place that fits them. A field that a
// row leaves out keeps its default, and for the expectation lists and texts, apart from requests,
// empty means that the check is skipped.
struct ApiKeyCloudRow {
    std::string name;
    std::string driver;
    // Handed to the driver unchanged under "settings". The values that the manifest types as
    // "password" are also the texts searched for in the driver's events at the end.
    Json settings;
    // The path in the key has no query, so two requests that differ only there get the same
    // answer. An answer also stays the same for the whole run: after a command, the follow-up poll
    // still reads the old state, as when govee is sent brightness 100 and then reports 82.
    std::map<std::string, DeviceReply> replies;  // "METHOD /path" -> the answer; anything else 404
    std::string action;                          // empty: only what the driver does at connect
    // Left empty, this lets a row test the driver's own defaults: netro's startWatering then asks
    // for duration=10, and hydrawise's suspendZone takes the relayId from its settings.
    Json params = Json::object();
    // Has an effect only together with an action. These requests are listed in requests too: lifx
    // setBrightness has 1 here and three entries there, the poll at connect, the PUT and the poll
    // after it. Use 0 for a driver that asks nothing at connect with the row's settings.
    std::size_t at_connect = 0;                  // requests of the connect, seen before the action
    // Left empty, it requires that the driver sent nothing, as for the govee address without a bar
    // or openweathermap without a location.
    std::vector<ApiKeyCloudCall> requests;       // from the first, in order, and no more
    // The middle value is the address that the state belongs to, such as a light's id, or nullopt
    // where the state has none. Discovery lists are written as JSON text.
    std::vector<ExpectedState> states;
    std::vector<ExpectedEvent> events;
    // For rows that expect no request, this is also the wait that holds the run until the driver
    // has reacted.
    std::string log;                   // part of a log line that must come
    std::vector<std::string> absent;   // states never set
    // The call itself must still succeed, because the error comes afterwards as an error event of
    // the action. Setting this also turns off the final check that the driver raised no errors.
    std::string action_error;          // part of the error the action must end with
    // No request reaches the service then, so such a row has no replies and an empty requests
    // list, and it shows its result through the log.
    bool outage = false;               // the proxy refuses every tunnel
    // The silent lifx service uses 100: the 15 s limit passes in 150 ms. That row also sets
    // pollIntervalMs to 3600000, which is 36 s at this speed, because a second poll during the run
    // would upset the count of requests.
    double clock = 1;                  // above 1: the driver's timers run that much faster
};

// Lets the rows name a plain host whether or not the driver's Host header carries a port:
// "api.lifx.com:443" and "api.lifx.com" both give "api.lifx.com".
std::string host_without_port(std::string host) {
    auto colon = host.find(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

// Every "password" setting of the driver's manifest that the row fills in.
std::vector<std::string> secrets_of(const std::string& driver, const Json& settings) {
    std::vector<std::string> secrets;
    // The manifest decides what counts as a secret, so a credential setting is covered as soon as
    // it has the type "password" there, with no list to keep here. Fields the row leaves out are
    // skipped, and the values used must be strings, because get<std::string>() throws for other
    // types.
    for (auto& field : manifest_of(driver)["settings"])
        if (field.value("type", "") == "password" && settings.contains(field.value("key", "")))
            secrets.push_back(settings[field.value("key", "")].get<std::string>());
    // Stays empty when no such field is filled in, and the caller's loop then has nothing to
    // check.
    return secrets;
}

// Plays one row: the proxy and the driver start, the requests of the connect are awaited, the
// action is called, and then the requests, states, events, log and error are awaited in turn.
// Checks that something did not happen come last, after a further call to the driver, since they
// mean nothing while it may still be working. The function returns void because the ASSERT macros
// leave it with a plain return.
void run_api_key_cloud_row(const ApiKeyCloudRow& row) {
    // Puts the row's readable name into its failures. The test's own name has its spaces and
    // punctuation replaced by underscores.
    SCOPED_TRACE(row.name);
    // The handler below captures this copy by value and so holds its own map, independent of the
    // row.
    auto replies = row.replies;
    CloudProxy cloud([replies](const DeviceRequest& req) {
        // Builds the key the rows use, for example "GET /v1/lights/all". The query is not part of
        // it, so govee's "/v1/devices/state?device=..." finds the entry "GET /v1/devices/state".
        auto found = replies.find(req.method + " " + req.path);
        // A request that the row did not foresee gets an answer at once instead of leaving the
        // driver to wait for its time limit. The comparison of the requests below is what reports
        // it.
        return found == replies.end() ? text_reply(404, "{\"error\":\"not found\"}") : found->second;
    });
    // Must come before the driver is built, because a driver with complete settings polls from its
    // start, and that first poll has to meet the outage.
    cloud.refuse_tunnels(row.outage);
    auto& service = cloud.service();
    // Declared before the driver and therefore destroyed after it, so the faster time covers the
    // driver's whole life. It stays empty at the normal speed, which leaves the clock alone for
    // those rows.
    std::optional<FastClock> fast;
    if (row.clock != 1) fast.emplace(row.clock);
    // The settings name no server address, so the host that the service sees is the driver's own
    // choice, and the comparison with the row's host tests it. Requests made at connect may arrive
    // from here on.
    RunningDriver driver(row.driver, Json{{"connection", {{"transport", "http"}}}, {"settings", row.settings}});
    if (!row.action.empty()) {
        // Fixes the order of the requests. Without this wait the action's PUT could reach the
        // service before the poll made at connect, and the comparison by position would fail now
        // and then.
        ASSERT_TRUE(service.wait_requests(row.at_connect)) << describe(service.requests());
        auto reply = driver.call(row.action, row.params);
        // A good reply does not mean that the vendor accepted the command. The refused smartthings
        // command passes here and brings its "HTTP 401" later as an error event, and a govee
        // address without a bar passes too and is only logged.
        ASSERT_TRUE(reply.ok) << row.action << ": " << reply.error;
    }
    // Waits for as many requests as the row lists and stops the row if they do not come. Surplus
    // requests are found further down, once the driver has had time to send them.
    ASSERT_TRUE(service.wait_requests(row.requests.size())) << "seen:" << describe(service.requests());
    for (auto& s : row.states) expect_state(driver.events, s);
    // Each expected event is looked for by itself, so neither their order nor additional events
    // matter here. The failure text gives the number of events with that id: 0 means none came,
    // and more means that they had other parameters.
    for (auto& e : row.events) {
        EXPECT_TRUE(driver.events.wait([&](const auto& events) { return was_emitted(events, e); }))
            << "event " << e.id << " " << e.params.dump() << " emitted " << driver.events.emitted(e.id).size();
    }
    // Where a row has no requests to wait for, as in an outage, this keeps the checks below from
    // running before the driver has reported its failure.
    if (!row.log.empty()) {
        EXPECT_TRUE(driver.events.wait_log(row.log)) << "no log line with: " << row.log;
    }
    // An action's error event is filed under "action:" and the action's name, here for example
    // "action:turnOn". The wait is an ASSERT because back() below needs at least one error in the
    // list.
    if (!row.action_error.empty()) {
        ASSERT_TRUE(driver.events.wait_for_error("action:" + row.action));
        auto errors = driver.events.errors();
        EXPECT_NE(errors.back().message.find(row.action_error), std::string::npos) << errors.back().message;
    }
    // A round trip to the driver before the checks on what must not have happened, so that late
    // requests and states have a chance to show. The reply is ignored on purpose. An unknown
    // action must not raise an error event, or rows without an action_error would fail at the end.
    driver.call("__no_such_action");
    // One snapshot serves the count and the comparison, so a request that arrives in between
    // cannot make them disagree.
    auto seen = service.requests();
    // An EXPECT, so that the comparison below still runs after a wrong count and shows which
    // request differs.
    EXPECT_EQ(seen.size(), row.requests.size()) << "seen:" << describe(seen);
    // The smaller size keeps the index inside both lists when the counts differ: with 4 requests
    // seen and 3 wanted, positions 0 to 2 are compared, and the fourth appears in the failure text
    // above.
    for (std::size_t i = 0; i < std::min(seen.size(), row.requests.size()); ++i) {
        const auto& want = row.requests[i];
        const auto& got = seen[i];
        SCOPED_TRACE("request " + std::to_string(i));
        // The host comes from the Host header and the target includes the query, unlike the path
        // used to pick the reply.
        EXPECT_EQ(got.method + " " + host_without_port(got.header("host")) + got.target, want.method + " " + want.host + want.target);
        if (!want.body.is_null()) {
            // With exceptions turned off, a body that is not JSON becomes a discarded value, which
            // equals nothing. The check then fails and prints the raw body instead of ending the
            // test with an exception.
            EXPECT_EQ(Json::parse(got.body, nullptr, false), want.body) << got.body;
        }
        // Values are compared whole, so a bearer token must come with its "Bearer " prefix. The
        // names are looked up as the row writes them, in lower case.
        for (auto& [name, value] : want.headers) EXPECT_EQ(got.header(name), value) << name;
    }
    // Stands after the round trip above, since a state could otherwise still be on its way when
    // its absence is checked.
    for (auto& id : row.absent) EXPECT_FALSE(driver.events.last_state(id)) << id << " was set";
    // Applies to successful rows as well as refused ones. The sharpest case is lifx's wrong token,
    // where the service repeats the token in its error text and the log must show "***" in its
    // place.
    for (auto& secret : secrets_of(row.driver, row.settings)) expect_never_shown(driver.events, secret);
    // Rows that expect an action error skip this, because that error would be counted here. For
    // the others, a refusal by the vendor has to appear as a log line and not as an error event.
    if (row.action_error.empty())
        for (auto& e : driver.events.errors()) ADD_FAILURE() << e.where << ": " << e.message;
}

// Rachio's commands are answered like this in the rows where they succeed, so the driver must
// accept a success that has no body to parse.
DeviceReply no_content() { return DeviceReply{204, "", ""}; }
// With the default empty body the driver has no message to quote and must fall back to the status,
// as in "Discovery failed: HTTP 403".
DeviceReply refused(unsigned status, std::string body = "") { return json_reply(std::move(body), status); }

// ---- credentials and vendor hosts

const std::string kLifxToken = "Zq-lifx-token-c0ffee";
// These credentials are made of letters, digits and hyphens, which need no encoding in a URL, so
// the rows can join them into the expected query as they are. Keep to those characters when adding
// one, and keep the text unusual, since a common word could turn up in a log line by chance and
// look like a leak.
const std::string kGoveeKey = "Zq-govee-key-51d2";
const std::string kOwmKey = "Zq-owm-key-9e77";
const std::string kThingsToken = "Zq-things-token-4b21";
const std::string kSensiboKey = "Zq-sensibo-key-a1b2";
const std::string kRachioKey = "Zq-rachio-key-3c4d";
const std::string kHydrawiseKey = "Zq-hydrawise-key-5e6f";
const std::string kNetroKey = "Zq-netro-key-7a8b";
// This vendor takes two credentials in one query. They differ, so a driver that swapped them would
// not match the expected target.
const std::string kAmbientKey = "Zq-ambient-key-1111";
const std::string kAmbientAppKey = "Zq-ambient-app-2222";
const std::string kPurpleKey = "Zq-purple-key-3333";
const std::string kSolarKey = "Zq-solar-key-4444";
const std::string kTempestToken = "Zq-tempest-token-5555";

// Bare names without scheme or port, in the form that host_without_port leaves of the Host header.
const std::string kLifx = "api.lifx.com";
const std::string kGovee = "developer-api.govee.com";
const std::string kOwm = "api.openweathermap.org";
const std::string kThings = "api.smartthings.com";
const std::string kSensibo = "home.sensibo.com";
const std::string kRachio = "api.rach.io";
const std::string kHydrawise = "api.hydrawise.com";
const std::string kNetro = "api.netrohome.com";
const std::string kAmbient = "rt.ambientweather.net";
const std::string kPurple = "api.purpleair.com";
const std::string kSolar = "monitoringapi.solaredge.com";
const std::string kTempest = "swd.weatherflow.com";

// Built from the tokens above, which must stay defined first: constants of one file are
// initialized in the order they are written, and a token defined further down would still be empty
// here. The header name is in lower case because it is used as written to look the header up.
const Headers kLifxAuth = {{"authorization", "Bearer " + kLifxToken}};
const Headers kThingsAuth = {{"authorization", "Bearer " + kThingsToken}};
const Headers kRachioAuth = {{"authorization", "Bearer " + kRachioKey}};

// ---- replies as the vendors give them

const std::string kLifxLights =
    R"([{"id":"d073d5000001","label":"Desk","power":"on","brightness":0.456},{"id":"d073d5000002","label":"","power":"off"}])";
// The properties are a list of objects with one key each, so the driver has to search the list for
// powerState and brightness. The 82 differs from the values that the brightness rows send, 100 and
// 41, so a state of 82 can only come from the read that follows the command.
const std::string kGoveeState =
    R"({"data":{"device":"AA:BB:CC","model":"H6159","properties":[{"online":true},{"powerState":"on"},{"brightness":82}]},"message":"Success","code":200})";
// The body repeats a code of its own, and that code decides: the row answered with HTTP 200 but
// code 400 in the body must be treated as a failure.
const std::string kGoveeOk = R"({"code":200,"message":"Success","data":{}})";
// The weather entry feeds two states, main giving weather.condition ("Rain") and description
// giving weather.description ("light rain"). The test of humidity changes below parses this text
// again for each reply and overwrites temp and humidity, so both must stay under "main".
const std::string kOwmWeather =
    R"({"weather":[{"id":500,"main":"Rain","description":"light rain"}],"main":{"temp":11.3,"feels_like":10.2,"humidity":81},"wind":{"speed":4.6},"name":"Berlin"})";
// A value lies under component, capability and attribute, so the level of 70 is at
// components.main.switchLevel.level.value. The statusChanged event is expected to carry the whole
// main component, not just the two values that become states.
const std::string kThingsStatus =
    R"({"components":{"main":{"switch":{"switch":{"value":"on"}},"switchLevel":{"level":{"value":70,"unit":"%"}}}}})";
// The unit is off here, so the "on": true expected in the setMode and setTemperature bodies must
// come from the driver and cannot be a value it merely passed on.
const std::string kSensiboPod =
    R"({"status":"success","result":{"acState":{"on":false,"mode":"cool","targetTemperature":22,"temperatureUnit":"C","fanLevel":"auto"}}})";

// Has to stay equal to the acState inside the reply above. The expected command bodies start from
// this value, and a field changed in just one of the two places would make the setMode and
// setTemperature rows fail.
const Json kSensiboAcState = Json::parse(R"({"on":false,"mode":"cool","targetTemperature":22,"temperatureUnit":"C","fanLevel":"auto"})");

// Gives a copy of base with the listed keys replaced or added. For setMode, {"on": true, "mode":
// "heat"} turns the state above into on true, mode heat, and still 22, C and fan auto, which shows
// that the driver sends the untouched fields back too. The base is taken by value, so the shared
// constant does not change.
Json with(Json base, const Json& changes) {
    base.update(changes);
    return base;
}

// ---- the table

const std::vector<ApiKeyCloudRow>& api_key_cloud_rows() {
    // Built on the first call and shared by the test bodies, the range of test indexes and the
    // test names. The lifx rows show how levels convert: a reported 0.456 becomes level 46, a
    // light without brightness gets 0, a requested 250 is limited to 100 and sent as 1, and a
    // requested 0 is sent with the power off. In rows with a command, the last poll in the list is
    // the driver reading back the result, and refused commands have no such poll.
    static const std::vector<ApiKeyCloudRow> rows = {
        // lifx
        {.name = "lifx poll sets each light with its id and reports it",
         .driver = "lifx",
         .settings = {{"apiToken", kLifxToken}},
         .replies = {{"GET /v1/lights/all", json_reply(kLifxLights)}},
         .requests = {{"GET", kLifx, "/v1/lights/all", nullptr, kLifxAuth}},
         .states = {{"light.on", "d073d5000001", true}, {"light.level", "d073d5000001", 46},
                    {"light.on", "d073d5000002", false}, {"light.level", "d073d5000002", 0}},
         .events = {{"stateChanged", {{"lightId", "d073d5000001"}, {"on", true}}},
                    {"stateChanged", {{"lightId", "d073d5000002"}, {"on", false}}}},
         .log = "Polling LIFX Cloud API"},
        {.name = "lifx brightness 0 switches the light off, then polls",
         .driver = "lifx",
         .settings = {{"apiToken", kLifxToken}},
         .replies = {{"GET /v1/lights/all", json_reply(kLifxLights)},
                     {"PUT /v1/lights/id:d073d5000001/state", json_reply(R"({"results":[{"status":"ok"}]})", 207)}},
         .action = "setBrightness",
         .params = {{"lightId", "d073d5000001"}, {"level", 0}},
         .at_connect = 1,
         .requests = {{"GET", kLifx, "/v1/lights/all"},
                      {"PUT", kLifx, "/v1/lights/id:d073d5000001/state", {{"power", "off"}, {"brightness", 0}}, kLifxAuth},
                      {"GET", kLifx, "/v1/lights/all"}}},
        {.name = "lifx brightness above 100 is sent as 1 with the power on",
         .driver = "lifx",
         .settings = {{"apiToken", kLifxToken}},
         .replies = {{"GET /v1/lights/all", json_reply("[]")}, {"PUT /v1/lights/id:d073d5000002/state", json_reply("{}")}},
         .action = "setBrightness",
         .params = {{"lightId", "d073d5000002"}, {"level", 250}},
         .at_connect = 1,
         .requests = {{"GET", kLifx, "/v1/lights/all"},
                      {"PUT", kLifx, "/v1/lights/id:d073d5000002/state", {{"power", "on"}, {"brightness", 1}}},
                      {"GET", kLifx, "/v1/lights/all"}}},
        {.name = "lifx refused change logs the API's error and does not poll",
         .driver = "lifx",
         .settings = {{"apiToken", kLifxToken}},
         .replies = {{"GET /v1/lights/all", json_reply("[]")},
                     {"PUT /v1/lights/id:nope/state", refused(404, R"({"error":"Could not find id:nope."})")}},
         .action = "lightOn",
         .params = {{"lightId", "nope"}},
         .at_connect = 1,
         .requests = {{"GET", kLifx, "/v1/lights/all"}, {"PUT", kLifx, "/v1/lights/id:nope/state", {{"power", "on"}}}},
         .log = "setLightState(nope) failed: Could not find id:nope."},
        {.name = "lifx wrong token: the poll logs the refusal and sets nothing",
         .driver = "lifx",
         .settings = {{"apiToken", kLifxToken}},
         .replies = {{"GET /v1/lights/all", refused(401, R"({"error":"Invalid token: )" + kLifxToken + R"("})")}},
         .requests = {{"GET", kLifx, "/v1/lights/all"}},
         .log = "status poll failed: Invalid token: ***",
         .absent = {"light.on"}},
        {.name = "lifx rate limited: the 429 is logged with its status",
         .driver = "lifx",
         .settings = {{"apiToken", kLifxToken}},
         .replies = {{"GET /v1/lights/all", DeviceReply{429, "", "", Shape::Whole, true, {{"Retry-After", "30"}}}}},
         .requests = {{"GET", kLifx, "/v1/lights/all"}},
         .log = "status poll failed: HTTP 429",
         .absent = {"light.on"}},
        {.name = "lifx discovery lists id and label (or id) and counts them",
         .driver = "lifx",
         .settings = {{"apiToken", kLifxToken}},
         .replies = {{"GET /v1/lights/all", json_reply(kLifxLights)}},
         .action = "discoverLights",
         .at_connect = 1,
         .requests = {{"GET", kLifx, "/v1/lights/all"}, {"GET", kLifx, "/v1/lights/all"}},
         .states = {{"discovery.nodes", std::nullopt,
                     R"([{"address":"d073d5000001","name":"Desk"},{"address":"d073d5000002","name":"d073d5000002"}])"}},
         .events = {{"nodesDiscovered", {{"count", 2}}}}},
        {.name = "lifx service that never answers: the poll gives up at its time limit",
         .driver = "lifx",
         .settings = {{"apiToken", kLifxToken}, {"pollIntervalMs", 3600000}},
         .replies = {{"GET /v1/lights/all", DeviceReply{200, "", "application/json", Shape::Silent}}},
         .requests = {{"GET", kLifx, "/v1/lights/all"}},
         .log = "status poll failed: no answer within 15 s",
         .clock = 100},

        // govee
        {.name = "govee poll reads each named device by MAC and model",
         .driver = "govee",
         .settings = {{"apiKey", kGoveeKey}, {"deviceNames", {{"AA:BB:CC|H6159", "Lamp"}}}},
         .replies = {{"GET /v1/devices/state", json_reply(kGoveeState)}},
         .requests = {{"GET", kGovee, "/v1/devices/state?device=AA%3ABB%3ACC&model=H6159", nullptr, {{"govee-api-key", kGoveeKey}}}},
         .states = {{"light.on", "AA:BB:CC|H6159", true}, {"light.level", "AA:BB:CC|H6159", 82}},
         .log = "Polling Govee Cloud API"},
        {.name = "govee brightness 150 sends 100, then reads the light",
         .driver = "govee",
         .settings = {{"apiKey", kGoveeKey}},
         .replies = {{"PUT /v1/devices/control", json_reply(kGoveeOk)}, {"GET /v1/devices/state", json_reply(kGoveeState)}},
         .action = "setBrightness",
         .params = {{"address", "AA:BB:CC|H6159"}, {"level", 150}},
         .requests = {{"PUT", kGovee, "/v1/devices/control",
                       {{"device", "AA:BB:CC"}, {"model", "H6159"}, {"cmd", {{"name", "brightness"}, {"value", 100}}}},
                       {{"govee-api-key", kGoveeKey}}},
                      {"GET", kGovee, "/v1/devices/state?device=AA%3ABB%3ACC&model=H6159"}},
         .states = {{"light.level", "AA:BB:CC|H6159", 82}}},
        {.name = "govee brightness 40.6 sends 41",
         .driver = "govee",
         .settings = {{"apiKey", kGoveeKey}},
         .replies = {{"PUT /v1/devices/control", json_reply(kGoveeOk)}, {"GET /v1/devices/state", json_reply(kGoveeState)}},
         .action = "setBrightness",
         .params = {{"address", "AA:BB:CC|H6159"}, {"level", 40.6}},
         .requests = {{"PUT", kGovee, "/v1/devices/control",
                       {{"device", "AA:BB:CC"}, {"model", "H6159"}, {"cmd", {{"name", "brightness"}, {"value", 41}}}}},
                      {"GET", kGovee, "/v1/devices/state?device=AA%3ABB%3ACC&model=H6159"}}},
        {.name = "govee turnOff splits the address at the first bar",
         .driver = "govee",
         .settings = {{"apiKey", kGoveeKey}},
         .replies = {{"PUT /v1/devices/control", json_reply(kGoveeOk)}, {"GET /v1/devices/state", json_reply(kGoveeState)}},
         .action = "turnOff",
         .params = {{"address", "AA:BB|H6008|x"}},
         .requests = {{"PUT", kGovee, "/v1/devices/control",
                       {{"device", "AA:BB"}, {"model", "H6008|x"}, {"cmd", {{"name", "turn"}, {"value", "off"}}}}},
                      {"GET", kGovee, "/v1/devices/state?device=AA%3ABB&model=H6008%7Cx"}}},
        {.name = "govee address without a bar is refused before anything is sent",
         .driver = "govee",
         .settings = {{"apiKey", kGoveeKey}},
         .action = "turnOn",
         .params = {{"address", "lamp"}},
         .log = R"(control: "lamp" isn't a valid "MAC|Model" address - run Discover Devices and pick one from there)"},
        {.name = "govee command answered 200 with another code is a failure, and no read follows",
         .driver = "govee",
         .settings = {{"apiKey", kGoveeKey}},
         .replies = {{"PUT /v1/devices/control", json_reply(R"({"code":400,"message":"Unsupported Cmd","data":{}})")}},
         .action = "turnOn",
         .params = {{"address", "AA:BB:CC|H6159"}},
         .requests = {{"PUT", kGovee, "/v1/devices/control",
                       {{"device", "AA:BB:CC"}, {"model", "H6159"}, {"cmd", {{"name", "turn"}, {"value", "on"}}}}}},
         .log = "control(AA:BB:CC|H6159) failed: Unsupported Cmd"},
        {.name = "govee rate limited poll logs the status",
         .driver = "govee",
         .settings = {{"apiKey", kGoveeKey}, {"deviceNames", {{"AA:BB:CC|H6159", "Lamp"}}}},
         .replies = {{"GET /v1/devices/state", DeviceReply{429, "", "", Shape::Whole, true, {{"Retry-After", "60"}}}}},
         .requests = {{"GET", kGovee, "/v1/devices/state?device=AA%3ABB%3ACC&model=H6159"}},
         .log = "status poll (AA:BB:CC|H6159) failed: HTTP 429",
         .absent = {"light.on"}},
        {.name = "govee discovery lists MAC|Model addresses and counts them",
         .driver = "govee",
         .settings = {{"apiKey", kGoveeKey}},
         .replies = {{"GET /v1/devices",
                      json_reply(R"({"code":200,"message":"Success","data":{"devices":[{"device":"AA:BB","model":"H6159","deviceName":"Lamp"},{"device":"CC:DD","model":"H6008","deviceName":""}]}})")}},
         .action = "discoverDevices",
         .requests = {{"GET", kGovee, "/v1/devices"}},
         .states = {{"discovery.nodes", std::nullopt,
                     R"([{"address":"AA:BB|H6159","name":"Lamp"},{"address":"CC:DD|H6008","name":"CC:DD"}])"}},
         .events = {{"nodesDiscovered", {{"count", 2}}}}},

        // openweathermap
        {.name = "openweathermap coordinates with signs and spaces query by lat and lon",
         .driver = "openweathermap",
         .settings = {{"apiKey", kOwmKey}, {"location", " 52.52 , -13.405 "}},
         .replies = {{"GET /data/2.5/weather", json_reply(kOwmWeather)}},
         .requests = {{"GET", kOwm, "/data/2.5/weather?appid=" + kOwmKey + "&units=metric&lat=52.52&lon=-13.405"}},
         .states = {{"weather.temperature", std::nullopt, 11.3}, {"weather.feelsLike", std::nullopt, 10.2},
                    {"weather.humidity", std::nullopt, 81}, {"weather.description", std::nullopt, "light rain"},
                    {"weather.condition", std::nullopt, "Rain"}, {"weather.windSpeed", std::nullopt, 4.6}},
         .events = {{"weatherChanged", {{"temperature", 11.3}, {"description", "light rain"}}}},
         .log = "Polling OpenWeatherMap for 52.52 , -13.405"},
        {.name = "openweathermap city and country query by q, form-encoded",
         .driver = "openweathermap",
         .settings = {{"apiKey", kOwmKey}, {"location", "Saint John's,AG"}, {"units", "imperial"}},
         .replies = {{"GET /data/2.5/weather", json_reply(kOwmWeather)}},
         .requests = {{"GET", kOwm, "/data/2.5/weather?appid=" + kOwmKey + "&units=imperial&q=Saint+John%27s%2CAG"}},
         .states = {{"weather.temperature", std::nullopt, 11.3}}},
        {.name = "openweathermap wrong key logs the API's message and sets nothing",
         .driver = "openweathermap",
         .settings = {{"apiKey", kOwmKey}, {"location", "London,GB"}},
         .replies = {{"GET /data/2.5/weather",
                      refused(401, R"({"cod":401,"message":"Invalid API key. Please see https://openweathermap.org/faq#error401 for more info."})")}},
         .requests = {{"GET", kOwm, "/data/2.5/weather?appid=" + kOwmKey + "&units=metric&q=London%2CGB"}},
         .log = "refresh failed: Invalid API key.",
         .absent = {"weather.temperature"}},
        {.name = "openweathermap without a location asks nothing",
         .driver = "openweathermap",
         .settings = {{"apiKey", kOwmKey}},
         .log = "refresh skipped: apiKey/location not configured yet"},
        {.name = "openweathermap outage: the failure names no key",
         .driver = "openweathermap",
         .settings = {{"apiKey", kOwmKey}, {"location", "London,GB"}},
         .log = "refresh failed:",
         .outage = true},

        // smartthings
        {.name = "smartthings poll sets on and level from the main component",
         .driver = "smartthings",
         .settings = {{"token", kThingsToken}, {"deviceId", "dev-1"}},
         .replies = {{"GET /v1/devices/dev-1/status", json_reply(kThingsStatus)}},
         .requests = {{"GET", kThings, "/v1/devices/dev-1/status", nullptr, kThingsAuth}},
         .states = {{"device.on", std::nullopt, true}, {"device.level", std::nullopt, 70}},
         .events = {{"statusChanged", {{"status", Json::parse(kThingsStatus)["components"]["main"]}}}}},
        {.name = "smartthings setLevel is clamped to 100, then polls",
         .driver = "smartthings",
         .settings = {{"token", kThingsToken}, {"deviceId", "dev-1"}},
         .replies = {{"GET /v1/devices/dev-1/status", json_reply(kThingsStatus)},
                     {"POST /v1/devices/dev-1/commands", json_reply(R"({"results":[{"status":"ACCEPTED"}]})")}},
         .action = "setLevel",
         .params = {{"value", 150}},
         .at_connect = 1,
         .requests = {{"GET", kThings, "/v1/devices/dev-1/status"},
                      {"POST", kThings, "/v1/devices/dev-1/commands",
                       {{"commands", {{{"component", "main"}, {"capability", "switchLevel"}, {"command", "setLevel"}, {"arguments", {100}}}}}},
                       kThingsAuth},
                      {"GET", kThings, "/v1/devices/dev-1/status"}}},
        {.name = "smartthings sendCommand passes a JSON array of arguments",
         .driver = "smartthings",
         .settings = {{"token", kThingsToken}, {"deviceId", "dev-1"}},
         .replies = {{"GET /v1/devices/dev-1/status", json_reply(kThingsStatus)}, {"POST /v1/devices/dev-1/commands", json_reply("{}")}},
         .action = "sendCommand",
         .params = {{"capability", "colorControl"}, {"command", "setColor"}, {"args", "[12, 80]"}},
         .at_connect = 1,
         .requests = {{"GET", kThings, "/v1/devices/dev-1/status"},
                      {"POST", kThings, "/v1/devices/dev-1/commands",
                       {{"commands", {{{"component", "main"}, {"capability", "colorControl"}, {"command", "setColor"}, {"arguments", {12, 80}}}}}}}}},
        {.name = "smartthings sendCommand with arguments that are no JSON sends none",
         .driver = "smartthings",
         .settings = {{"token", kThingsToken}, {"deviceId", "dev-1"}},
         .replies = {{"GET /v1/devices/dev-1/status", json_reply(kThingsStatus)}, {"POST /v1/devices/dev-1/commands", json_reply("{}")}},
         .action = "sendCommand",
         .params = {{"capability", "alarm"}, {"command", "siren"}, {"args", "[12,"}},
         .at_connect = 1,
         .requests = {{"GET", kThings, "/v1/devices/dev-1/status"},
                      {"POST", kThings, "/v1/devices/dev-1/commands",
                       {{"commands", {{{"component", "main"}, {"capability", "alarm"}, {"command", "siren"}, {"arguments", Json::array()}}}}}}}},
        {.name = "smartthings refused command ends the action with its status",
         .driver = "smartthings",
         .settings = {{"token", kThingsToken}, {"deviceId", "dev-1"}},
         .replies = {{"GET /v1/devices/dev-1/status", json_reply(kThingsStatus)},
                     {"POST /v1/devices/dev-1/commands", refused(401, R"({"error":{"code":"401"}})")}},
         .action = "turnOn",
         .at_connect = 1,
         .requests = {{"GET", kThings, "/v1/devices/dev-1/status"},
                      {"POST", kThings, "/v1/devices/dev-1/commands",
                       {{"commands", {{{"component", "main"}, {"capability", "switch"}, {"command", "on"}, {"arguments", Json::array()}}}}}}},
         .action_error = "HTTP 401"},
        {.name = "smartthings discovery lists deviceId with label or name",
         .driver = "smartthings",
         .settings = {{"token", kThingsToken}},
         .replies = {{"GET /v1/devices",
                      json_reply(R"({"items":[{"deviceId":"d1","label":"Porch","name":"c2c-switch"},{"deviceId":"d2","name":"dimmer"}],"_links":{}})")}},
         .action = "discoverDevices",
         .requests = {{"GET", kThings, "/v1/devices", nullptr, kThingsAuth}},
         .states = {{"discovery.devices", std::nullopt, R"([{"id":"d1","name":"Porch"},{"id":"d2","name":"dimmer"}])"}}},
        {.name = "smartthings discovery refused logs it",
         .driver = "smartthings",
         .settings = {{"token", kThingsToken}},
         .replies = {{"GET /v1/devices", refused(403)}},
         .action = "discoverDevices",
         .requests = {{"GET", kThings, "/v1/devices"}},
         .log = "Discovery failed: HTTP 403",
         .absent = {"discovery.devices"}},

        // sensibo
        {.name = "sensibo poll reads the pod's acState",
         .driver = "sensibo",
         .settings = {{"apiKey", kSensiboKey}, {"podId", "Ab12"}},
         .replies = {{"GET /api/v2/pods/Ab12", json_reply(kSensiboPod)}},
         .requests = {{"GET", kSensibo, "/api/v2/pods/Ab12?fields=acState&apiKey=" + kSensiboKey}},
         .states = {{"ac.on", std::nullopt, false}, {"ac.targetTemperature", std::nullopt, 22}, {"ac.mode", std::nullopt, "cool"}}},
        {.name = "sensibo setMode merges into the current state and turns the unit on",
         .driver = "sensibo",
         .settings = {{"apiKey", kSensiboKey}, {"podId", "Ab12"}},
         .replies = {{"GET /api/v2/pods/Ab12", json_reply(kSensiboPod)}, {"POST /api/v2/pods/Ab12/acStates", json_reply(R"({"status":"success"})")}},
         .action = "setMode",
         .params = {{"mode", "heat"}},
         .at_connect = 1,
         .requests = {{"GET", kSensibo, "/api/v2/pods/Ab12?fields=acState&apiKey=" + kSensiboKey},
                      {"GET", kSensibo, "/api/v2/pods/Ab12?fields=acState&apiKey=" + kSensiboKey},
                      {"POST", kSensibo, "/api/v2/pods/Ab12/acStates?apiKey=" + kSensiboKey,
                       {{"acState", with(kSensiboAcState, {{"on", true}, {"mode", "heat"}})}}},
                      {"GET", kSensibo, "/api/v2/pods/Ab12?fields=acState&apiKey=" + kSensiboKey}}},
        {.name = "sensibo setTemperature rounds the value and sends Celsius",
         .driver = "sensibo",
         .settings = {{"apiKey", kSensiboKey}, {"podId", "Ab12"}},
         .replies = {{"GET /api/v2/pods/Ab12", json_reply(kSensiboPod)}, {"POST /api/v2/pods/Ab12/acStates", json_reply("{}")}},
         .action = "setTemperature",
         .params = {{"value", 23.6}},
         .at_connect = 1,
         .requests = {{"GET", kSensibo, "/api/v2/pods/Ab12?fields=acState&apiKey=" + kSensiboKey},
                      {"GET", kSensibo, "/api/v2/pods/Ab12?fields=acState&apiKey=" + kSensiboKey},
                      {"POST", kSensibo, "/api/v2/pods/Ab12/acStates?apiKey=" + kSensiboKey,
                       {{"acState", with(kSensiboAcState, {{"on", true}, {"targetTemperature", 24}, {"temperatureUnit", "C"}})}}},
                      {"GET", kSensibo, "/api/v2/pods/Ab12?fields=acState&apiKey=" + kSensiboKey}}},
        {.name = "sensibo wrong key: the read is refused and nothing is sent",
         .driver = "sensibo",
         .settings = {{"apiKey", kSensiboKey}, {"podId", "Ab12"}},
         .replies = {{"GET /api/v2/pods/Ab12", refused(401, R"({"status":"error","reason":"BadCredentials"})")}},
         .action = "turnOn",
         .at_connect = 1,
         .requests = {{"GET", kSensibo, "/api/v2/pods/Ab12?fields=acState&apiKey=" + kSensiboKey},
                      {"GET", kSensibo, "/api/v2/pods/Ab12?fields=acState&apiKey=" + kSensiboKey}},
         .log = "Command failed: HTTP 401",
         .absent = {"ac.on"}},
        {.name = "sensibo discovery lists the pods' ids",
         .driver = "sensibo",
         .settings = {{"apiKey", kSensiboKey}},
         .replies = {{"GET /api/v2/users/me/pods", json_reply(R"({"status":"success","result":[{"id":"Ab12"},{"id":"Cd34"}]})")}},
         .action = "discoverPods",
         .requests = {{"GET", kSensibo, "/api/v2/users/me/pods?apiKey=" + kSensiboKey}},
         .states = {{"discovery.pods", std::nullopt, R"([{"id":"Ab12"},{"id":"Cd34"}])"}}},

        // rachio
        {.name = "rachio startZone with its own zone and the default duration",
         .driver = "rachio",
         .settings = {{"apiKey", kRachioKey}, {"zoneId", "z-default"}},
         .replies = {{"PUT /1/public/zone/start", no_content()}},
         .action = "startZone",
         .params = {{"zoneId", "z-7"}},
         .requests = {{"PUT", kRachio, "/1/public/zone/start", {{"id", "z-7"}, {"duration", 300}}, kRachioAuth}}},
        {.name = "rachio startZone falls back to the zone setting",
         .driver = "rachio",
         .settings = {{"apiKey", kRachioKey}, {"zoneId", "z-default"}},
         .replies = {{"PUT /1/public/zone/start", no_content()}},
         .action = "startZone",
         .params = {{"durationSeconds", 120}},
         .requests = {{"PUT", kRachio, "/1/public/zone/start", {{"id", "z-default"}, {"duration", 120}}}}},
        {.name = "rachio disableSchedule puts the controller to standby",
         .driver = "rachio",
         .settings = {{"apiKey", kRachioKey}, {"deviceId", "dev-9"}},
         .replies = {{"PUT /1/public/device/off", no_content()}},
         .action = "disableSchedule",
         .requests = {{"PUT", kRachio, "/1/public/device/off", {{"id", "dev-9"}}, kRachioAuth}}},
        {.name = "rachio refused stop is logged with its status",
         .driver = "rachio",
         .settings = {{"apiKey", kRachioKey}, {"deviceId", "dev-9"}},
         .replies = {{"PUT /1/public/device/stop_water", refused(401, R"({"code":"401","error":"Unauthorized"})")}},
         .action = "stopWatering",
         .requests = {{"PUT", kRachio, "/1/public/device/stop_water", {{"id", "dev-9"}}}},
         .log = "stopWatering failed: HTTP 401"},
        {.name = "rachio discovery follows the person to devices and zones",
         .driver = "rachio",
         .settings = {{"apiKey", kRachioKey}},
         .replies = {{"GET /1/public/person/info", json_reply(R"({"id":"p-1"})")},
                     {"GET /1/public/person/p-1",
                      json_reply(R"({"id":"p-1","username":"x","devices":[{"id":"dev-9","name":"Garden","status":"ONLINE","zones":[{"id":"z-7","name":"Lawn","zoneNumber":1}]}]})")}},
         .action = "discoverDevices",
         .requests = {{"GET", kRachio, "/1/public/person/info", nullptr, kRachioAuth}, {"GET", kRachio, "/1/public/person/p-1"}},
         .states = {{"discovery.devices", std::nullopt, R"([{"id":"dev-9","name":"Garden","zones":[{"id":"z-7","name":"Lawn"}]}])"}}},

        // hydrawise
        {.name = "hydrawise runZone asks for a custom run of the default length",
         .driver = "hydrawise",
         .settings = {{"apiKey", kHydrawiseKey}},
         .replies = {{"GET /api/v1/setzone.php", json_reply(R"({"message":"Zone 1 running","message_type":"info"})")}},
         .action = "runZone",
         .params = {{"relayId", 1234}},
         .requests = {{"GET", kHydrawise, "/api/v1/setzone.php?action=run&relay_id=1234&period_id=999&custom=300&api_key=" + kHydrawiseKey}}},
        {.name = "hydrawise suspendZone takes the relay setting and a day",
         .driver = "hydrawise",
         .settings = {{"apiKey", kHydrawiseKey}, {"relayId", "77"}},
         .replies = {{"GET /api/v1/setzone.php", json_reply("{}")}},
         .action = "suspendZone",
         .requests = {{"GET", kHydrawise, "/api/v1/setzone.php?action=suspend&relay_id=77&period_id=999&custom=86400&api_key=" + kHydrawiseKey}}},
        {.name = "hydrawise stopZone",
         .driver = "hydrawise",
         .settings = {{"apiKey", kHydrawiseKey}, {"relayId", "77"}},
         .replies = {{"GET /api/v1/setzone.php", json_reply("{}")}},
         .action = "stopZone",
         .requests = {{"GET", kHydrawise, "/api/v1/setzone.php?action=stop&relay_id=77&api_key=" + kHydrawiseKey}}},
        {.name = "hydrawise refused key is reported, not taken for a running zone",
         .driver = "hydrawise",
         .settings = {{"apiKey", kHydrawiseKey}, {"relayId", "77"}},
         .replies = {{"GET /api/v1/setzone.php", refused(401, R"({"error_msg":"unauthorised"})")}},
         .action = "runZone",
         .requests = {{"GET", kHydrawise, "/api/v1/setzone.php?action=run&relay_id=77&period_id=999&custom=300&api_key=" + kHydrawiseKey}},
         .log = "runZone failed: HTTP 401"},
        {.name = "hydrawise discovery lists the relays",
         .driver = "hydrawise",
         .settings = {{"apiKey", kHydrawiseKey}},
         .replies = {{"GET /api/v1/statusschedule.php",
                      json_reply(R"({"relays":[{"relay_id":1234,"relay":1,"name":"Front lawn","time":3600},{"relay_id":1235,"name":"Beds"}],"nextpoll":60})")}},
         .action = "discoverZones",
         .requests = {{"GET", kHydrawise, "/api/v1/statusschedule.php?api_key=" + kHydrawiseKey}},
         .states = {{"discovery.zones", std::nullopt, R"([{"id":1234,"name":"Front lawn"},{"id":1235,"name":"Beds"}])"}}},

        // netro
        {.name = "netro startWatering sends the duration and the zones URL-encoded",
         .driver = "netro",
         .settings = {{"deviceKey", kNetroKey}},
         .replies = {{"GET /npa/v1/water.json", json_reply(R"({"status":"OK"})")}},
         .action = "startWatering",
         .params = {{"durationMinutes", 5}, {"zones", "[1,2]"}},
         .requests = {{"GET", kNetro, "/npa/v1/water.json?key=" + kNetroKey + "&duration=5&zones=%5B1%2C2%5D"}}},
        {.name = "netro startWatering without zones waters for the default 10 minutes",
         .driver = "netro",
         .settings = {{"deviceKey", kNetroKey}},
         .replies = {{"GET /npa/v1/water.json", json_reply(R"({"status":"OK"})")}},
         .action = "startWatering",
         .requests = {{"GET", kNetro, "/npa/v1/water.json?key=" + kNetroKey + "&duration=10"}}},
        {.name = "netro stopWatering",
         .driver = "netro",
         .settings = {{"deviceKey", kNetroKey}},
         .replies = {{"GET /npa/v1/stop_water.json", json_reply(R"({"status":"OK"})")}},
         .action = "stopWatering",
         .requests = {{"GET", kNetro, "/npa/v1/stop_water.json?key=" + kNetroKey}}},
        {.name = "netro discovery lists data.zones",
         .driver = "netro",
         .settings = {{"deviceKey", kNetroKey}},
         .replies = {{"GET /npa/v1/zones.json",
                      json_reply(R"({"status":"OK","data":{"zones":[{"id":1,"name":"Front","enabled":true},{"id":2,"name":"Back"}]}})")}},
         .action = "discoverZones",
         .requests = {{"GET", kNetro, "/npa/v1/zones.json?key=" + kNetroKey}},
         .states = {{"discovery.zones", std::nullopt, R"([{"id":1,"name":"Front"},{"id":2,"name":"Back"}])"}}},
        {.name = "netro outage: the failure names no key",
         .driver = "netro",
         .settings = {{"deviceKey", kNetroKey}},
         .action = "stopWatering",
         .log = "stopWatering failed:",
         .outage = true},

        // ambient-weather
        {.name = "ambient-weather poll reads the newest record of the station",
         .driver = "ambient-weather",
         .settings = {{"apiKey", kAmbientKey}, {"applicationKey", kAmbientAppKey}, {"macAddress", "00:0E:C6:20:0F:7B"}},
         .replies = {{"GET /v1/devices/00:0E:C6:20:0F:7B",
                      json_reply(R"([{"dateutc":1734500000000,"tempf":48.2,"humidity":71,"windspeedmph":3.4},{"tempf":1}])")}},
         .requests = {{"GET", kAmbient,
                       "/v1/devices/00:0E:C6:20:0F:7B?apiKey=" + kAmbientKey + "&applicationKey=" + kAmbientAppKey + "&limit=1"}},
         .states = {{"weather.tempF", std::nullopt, 48.2}, {"weather.humidity", std::nullopt, 71},
                    {"weather.windSpeedMph", std::nullopt, 3.4}}},
        {.name = "ambient-weather discovery lists MAC and name",
         .driver = "ambient-weather",
         .settings = {{"apiKey", kAmbientKey}, {"applicationKey", kAmbientAppKey}},
         .replies = {{"GET /v1/devices",
                      json_reply(R"([{"macAddress":"00:0E:C6:20:0F:7B","info":{"name":"Backyard"},"lastData":{"tempf":48.2}}])")}},
         .action = "discoverStations",
         .requests = {{"GET", kAmbient, "/v1/devices?apiKey=" + kAmbientKey + "&applicationKey=" + kAmbientAppKey}},
         .states = {{"discovery.stations", std::nullopt, R"([{"mac":"00:0E:C6:20:0F:7B","name":"Backyard"}])"}}},
        {.name = "ambient-weather outage: the failure names neither key",
         .driver = "ambient-weather",
         .settings = {{"apiKey", kAmbientKey}, {"applicationKey", kAmbientAppKey}, {"macAddress", "00:0E:C6:20:0F:7B"}},
         .log = "Refresh failed:",
         .outage = true},

        // purpleair
        {.name = "purpleair poll sends the key as X-API-Key and reads the sensor",
         .driver = "purpleair",
         .settings = {{"apiKey", kPurpleKey}, {"sensorIndex", "131075"}},
         .replies = {{"GET /v1/sensors/131075",
                      json_reply(R"({"api_version":"V1.0.11","data_time_stamp":1734500000,"sensor":{"sensor_index":131075,"humidity":39,"temperature":71,"pm2.5":12.4}})")}},
         .requests = {{"GET", kPurple, "/v1/sensors/131075?fields=pm2.5,humidity,temperature", nullptr, {{"x-api-key", kPurpleKey}}}},
         .states = {{"air.pm25", std::nullopt, 12.4}, {"air.humidity", std::nullopt, 39}, {"air.temperature", std::nullopt, 71}}},
        {.name = "purpleair refused key is logged and sets nothing",
         .driver = "purpleair",
         .settings = {{"apiKey", kPurpleKey}, {"sensorIndex", "131075"}},
         .replies = {{"GET /v1/sensors/131075", refused(403, R"({"error":"ApiKeyInvalidError"})")}},
         .requests = {{"GET", kPurple, "/v1/sensors/131075?fields=pm2.5,humidity,temperature"}},
         .log = "Refresh failed: HTTP 403",
         .absent = {"air.pm25"}},

        // solaredge
        {.name = "solaredge poll reads the site overview",
         .driver = "solaredge",
         .settings = {{"apiKey", kSolarKey}, {"siteId", "1234567"}},
         .replies = {{"GET /site/1234567/overview",
                      json_reply(R"({"overview":{"lastUpdateTime":"2026-12-17 10:00:00","lifeTimeData":{"energy":76104000.0},"lastDayData":{"energy":8210.5},"currentPower":{"power":2456.3}}})")}},
         .requests = {{"GET", kSolar, "/site/1234567/overview?api_key=" + kSolarKey}},
         .states = {{"power.current", std::nullopt, 2456.3}, {"energy.today", std::nullopt, 8210.5},
                    {"energy.lifetime", std::nullopt, 76104000.0}}},
        {.name = "solaredge over its daily quota: logged, nothing set",
         .driver = "solaredge",
         .settings = {{"apiKey", kSolarKey}, {"siteId", "1234567"}},
         .replies = {{"GET /site/1234567/overview", DeviceReply{429, "", "", Shape::Whole, true, {{"Retry-After", "3600"}}}}},
         .requests = {{"GET", kSolar, "/site/1234567/overview?api_key=" + kSolarKey}},
         .log = "Refresh failed: HTTP 429",
         .absent = {"power.current"}},

        // weatherflow-tempest
        {.name = "weatherflow-tempest poll reads the first observation",
         .driver = "weatherflow-tempest",
         .settings = {{"token", kTempestToken}, {"stationId", "4711"}},
         .replies = {{"GET /swd/rest/observations/station/4711",
                      json_reply(R"({"station_id":4711,"obs":[{"timestamp":1734500000,"air_temperature":7.5,"relative_humidity":88,"wind_avg":2.1}]})")}},
         .requests = {{"GET", kTempest, "/swd/rest/observations/station/4711?token=" + kTempestToken}},
         .states = {{"weather.tempC", std::nullopt, 7.5}, {"weather.humidity", std::nullopt, 88},
                    {"weather.windAvgMps", std::nullopt, 2.1}}},
        {.name = "weatherflow-tempest discovery lists station ids and names",
         .driver = "weatherflow-tempest",
         .settings = {{"token", kTempestToken}},
         .replies = {{"GET /swd/rest/stations",
                      json_reply(R"({"stations":[{"station_id":4711,"name":"Roof","devices":[]}],"status":{"status_code":0}})")}},
         .action = "discoverStations",
         .requests = {{"GET", kTempest, "/swd/rest/stations?token=" + kTempestToken}},
         .states = {{"discovery.stations", std::nullopt, R"([{"id":4711,"name":"Roof"}])"}}},
    };
    // A reference to the one table, so an index taken from its size means the same row in the name
    // generator and in the test.
    return rows;
}

// ---- change detection over several polls

std::size_t state_reports(const EventLog& events, const std::string& id) {
    // Counts the state events with this id over all addresses, so two lights that each report
    // "light.on" once give 2. Reports that repeat the same value count as well, and this is what
    // reveals a driver that reports without a change.
    std::size_t count = 0;
    for (auto& s : events.of<DriverStateEvent>()) count += s.id == id ? 1 : 0;
    return count;
}

// Counts the stateChanged events of one light, which keeps a change of one from hiding a needless
// report of the other.
std::size_t changes_of(const EventLog& events, const std::string& light) {
    std::size_t count = 0;
    // Events without parameters are passed over before the dereference, and they count for no
    // light.
    for (auto& e : events.emitted("stateChanged")) count += e.params && (*e.params)["lightId"] == light ? 1 : 0;
    return count;
}

// Polls that find a light as it was report nothing; the first poll after the start reports all.
TEST(ApiKeyCloudChanges, LifxReportsALightOnlyWhenItsPowerOrBrightnessChanges) {
    // Answers whatever is asked with the same two lights, so polls differ only once the handler is
    // replaced below.
    CloudProxy cloud([](const DeviceRequest&) { return json_reply(kLifxLights); });
    // Placed before the driver so that its poll timer runs at this speed from the start.
    FastClock fast(5);  // the shortest poll the driver takes, every 200 ms
    RunningDriver driver("lifx", Json{{"connection", {{"transport", "http"}}},
                                      {"settings", {{"apiToken", kLifxToken}, {"pollIntervalMs", 1000}}}});
    // Four polls of unchanged lights: the first reports both, and the later ones give a driver
    // that reports on every poll the chance to be noticed.
    ASSERT_TRUE(cloud.service().wait_count("GET /v1/lights/all", 4));
    std::string dimmed = kLifxLights;
    // Replaces the five characters "0.456" with "0.5", which moves the first light from level 46
    // to 50. It is the only brightness in the text, so the second light stays as it was. The
    // number has to stay in step with kLifxLights, because replace() throws when find() finds
    // nothing.
    dimmed.replace(dimmed.find("0.456"), 5, "0.5");
    // Takes effect while the driver keeps polling, so the change reaches it through an ordinary
    // poll and not through a new connection.
    cloud.service().respond_with([dimmed](const DeviceRequest&) { return json_reply(dimmed); });
    expect_state(driver.events, {"light.level", "d073d5000001", 50});
    // Lets more polls pass with the dimmed light, in which a repeated report of the same change
    // would show up.
    ASSERT_TRUE(cloud.service().wait_count("GET /v1/lights/all", 8));
    driver.call("__no_such_action");
    // Once for the first poll and once for the dimming.
    EXPECT_EQ(changes_of(driver.events, "d073d5000001"), 2u);
    // The first poll only. A second event here would mean that a change of one light also reports
    // the others.
    EXPECT_EQ(changes_of(driver.events, "d073d5000002"), 1u);
    // The first poll sets it for both lights, and the dimming sets it once more for the first one,
    // which makes 2 + 1 = 3. The power did not change then, so the driver is expected to set both
    // states of a light when either differs.
    EXPECT_EQ(state_reports(driver.events, "light.on"), 3u);
}

// Only the temperature and the description count: a poll where only the humidity moved sets and
// reports nothing.
TEST(ApiKeyCloudChanges, OpenWeatherMapIgnoresAHumidityOnlyChange) {
    // The two handlers made below share this counter, so the humidity goes on rising when the
    // temperature is switched. It sits behind a shared pointer because an atomic cannot be copied,
    // while the handlers that hold it can.
    auto polls = std::make_shared<std::atomic<int>>(0);
    // Makes a reply handler for a fixed temperature. The inner function captures by value, so it
    // holds its own temperature text after this call has returned.
    auto weather = [polls](const std::string& temp) {
        return [polls, temp](const DeviceRequest&) {
            Json reply = Json::parse(kOwmWeather);
            // Parsing the text gives the JSON number 11.3. Assigning the string itself would put a
            // quoted text where the service sends a number.
            reply["main"]["temp"] = Json::parse(temp);
            // The humidity runs 50, 51, 52 and so on, so no two replies have the same value, and a
            // driver that compared the humidity would report on every poll.
            reply["main"]["humidity"] = 50 + (*polls)++;
            return json_reply(reply.dump());
        };
    };
    CloudProxy cloud(weather("11.3"));
    FastClock fast(5);  // the shortest poll the driver takes, every 200 ms
    RunningDriver driver("openweathermap", Json{{"connection", {{"transport", "http"}}},
                                                {"settings", {{"apiKey", kOwmKey}, {"location", "Berlin,DE"}, {"pollIntervalMs", 1000}}}});
    // At least four replies at 11.3 degrees with a different humidity each time, of which the
    // first alone may be reported.
    ASSERT_TRUE(cloud.service().wait_count("GET /data/2.5/weather", 4));
    // From here the temperature differs as well, which must bring one more report. The description
    // stays "light rain" throughout, so the temperature alone triggers it.
    cloud.service().respond_with(weather("12.1"));
    expect_state(driver.events, {"weather.temperature", std::nullopt, 12.1});
    // More polls at 12.1 degrees with the humidity still rising, so that a report too many would
    // be seen.
    ASSERT_TRUE(cloud.service().wait_count("GET /data/2.5/weather", 8));
    driver.call("__no_such_action");
    // One event for the first poll and one for the step from 11.3 to 12.1.
    EXPECT_EQ(driver.events.emitted("weatherChanged").size(), 2u);
    // The humidity is set along with those two reports and at no other time, although each of the
    // eight or more replies carried a new value. The state can therefore lag behind the service
    // until the temperature or the description moves.
    EXPECT_EQ(state_reports(driver.events, "weather.humidity"), 2u);
    // This vendor takes the key in the query of each poll, so a log line that quoted the request
    // address would give it away.
    expect_never_shown(driver.events, kOwmKey);
}

// The parameter is the row's index and not the row itself, so gtest has a plain number to print
// for a failing test.
class ApiKeyCloudDrivers : public ::testing::TestWithParam<std::size_t> {};

// A failed ASSERT in the helper leaves the helper only, which is enough here because nothing
// follows the call.
TEST_P(ApiKeyCloudDrivers, Row) { run_api_key_cloud_row(api_key_cloud_rows()[GetParam()]); }

// The end of the range is exclusive, giving the indexes 0 to size - 1, and it follows the table,
// so a new row becomes a test without a change here. The type is spelled out because the plain 0
// is an int while size() is not.
INSTANTIATE_TEST_SUITE_P(Table, ApiKeyCloudDrivers, ::testing::Range<std::size_t>(0, api_key_cloud_rows().size()),
                         [](const auto& info) {
                             // gtest accepts only letters, digits and underscores in a test name
                             // and requires names to be unique. "govee brightness 40.6 sends 41"
                             // becomes "govee_brightness_40_6_sends_41", so two rows must not have
                             // names that differ only in spaces or punctuation.
                             std::string name;
                             // The character is cast to unsigned char below because isalnum is
                             // undefined for negative values, which a plain char can hold for
                             // characters outside ASCII.
                             for (char c : api_key_cloud_rows()[info.param].name)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace
}  // namespace vorn::drivers_test
