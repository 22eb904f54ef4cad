// Local REST drivers against their devices' web servers on loopback (HttpDevice): the requests
// each action and reading makes (paths, queries, bodies, credentials), replies turned into states,
// sign-ins with a session cookie, polls that see a change, chunked and keep-alive answers, and
// devices that answer an error, HTML instead of JSON, drop the connection or stop answering.
#include <gtest/gtest.h>

#include "tests/drivers/support/driver_harness.hpp"
#include "tests/drivers/support/device_answers.hpp"
#include "tests/drivers/support/http_device.hpp"
#include "tests/fixtures/fetch/trust_test_ca.hpp"

namespace vorn::drivers_test {
namespace {

using Answers = std::vector<std::pair<std::string, DeviceReply>>;

// One request the driver must make, as the device reads it.
struct Sent {
    std::string request;                                      // "METHOD /path"
    std::string target = {};                                  // when set: the whole target, query included
    Json json = nullptr;                                      // when set: the body, read as JSON
    std::optional<std::string> body = std::nullopt;           // when set: the body as it came
    std::vector<std::pair<std::string, std::string>> headers = {};  // names in lower case
    std::vector<std::string> without = {};                    // headers it must not carry
};

struct Step {
    Answers answers = {};  // standing answers from this step on
    Answers once = {};     // answers for the next request of each
    std::string action = {};
    Json params = Json::object();
    std::vector<Sent> sent = {};
    std::vector<ExpectedState> states = {};
    std::string log = {};    // part of a log line expected by the end of the step
    std::string error = {};  // part of the action's error, reported as the instance's error
    std::function<void(HttpDevice&, RunningDriver&)> also = {};
};

// How the device's address reaches the driver: host and port fields, a host that carries the
// port (drivers whose connection has no port field), or the Overkiz endpoint.
enum class Address { host_and_port, host_with_port, endpoint };

struct Row {
    std::string name;
    std::string driver;
    Json settings;
    std::vector<Step> steps;
    Address address = Address::host_and_port;
    HttpDevice::Scheme scheme = HttpDevice::Scheme::http;
    double clock = 1.0;  // driver timers run this many times faster
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Setting values that must never show in a log line, an error, a state or an event.
const std::vector<std::string> kSecretKeys = {"password", "token", "authToken", "apiKey", "apiSecret"};

Json config_of(const Row& row, const HttpDevice& device) {
    Json connection = {{"transport", "http"}};
    switch (row.address) {
        case Address::host_and_port:
            connection["host"] = "127.0.0.1";
            connection["port"] = device.port();
            break;
        case Address::host_with_port: connection["host"] = device.host(); break;
        case Address::endpoint: connection["endpoint"] = device.host(); break;
    }
    return Json{{"connection", connection}, {"settings", row.settings}};
}

void expect_sent(HttpDevice& device, const Sent& sent) {
    auto req = device.next(sent.request);
    ASSERT_TRUE(req) << "no " << sent.request << "; seen:" << describe(device.requests());
    if (!sent.target.empty()) EXPECT_EQ(req->target, sent.target);
    if (!sent.json.is_null()) {
        Json body = Json::parse(req->body, nullptr, false);
        EXPECT_EQ(body, sent.json) << sent.request << " body: " << req->body;
    }
    if (sent.body) EXPECT_EQ(req->body, *sent.body) << sent.request;
    for (auto& [name, value] : sent.headers) EXPECT_EQ(req->header(name), value) << sent.request << " " << name;
    for (auto& name : sent.without) EXPECT_FALSE(req->has(name)) << sent.request << " carries " << name;
}

bool has_error(const std::vector<DriverEvent>& events, const std::string& part) {
    for (auto& e : test::of_kind<DriverErrorEvent>(events))
        if (e.message.find(part) != std::string::npos) return true;
    return false;
}

class LocalRestDrivers : public ::testing::TestWithParam<Row> {};

TEST_P(LocalRestDrivers, Converse) {
    const Row& row = GetParam();
    std::optional<FastClock> clock;
    if (row.clock != 1.0) clock.emplace(row.clock);
    DeviceAnswers answers;
    // The first step's answers are there before the driver starts: it reads at connect.
    for (auto& [request, answer] : row.steps.front().answers) answers.answer(request, answer);
    for (auto& [request, answer] : row.steps.front().once) answers.answer_once(request, answer);
    HttpDevice device(answers.responder(), row.scheme);
    RunningDriver driver(row.driver, config_of(row, device));
    std::size_t errors_expected = 0;
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
        const Step& step = row.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (i > 0) {
            for (auto& [request, answer] : step.answers) answers.answer(request, answer);
            for (auto& [request, answer] : step.once) answers.answer_once(request, answer);
        }
        if (!step.action.empty()) {
            auto reply = driver.call(step.action, step.params);
            ASSERT_TRUE(reply.ok) << step.action << ": " << reply.error;
        }
        for (auto& sent : step.sent) ASSERT_NO_FATAL_FAILURE(expect_sent(device, sent));
        for (auto& state : step.states) expect_state(driver.events, state);
        if (!step.log.empty()) EXPECT_TRUE(driver.events.wait_log(step.log)) << "no log line with: " << step.log;
        if (!step.error.empty()) {
            ++errors_expected;
            EXPECT_TRUE(driver.events.wait([&](const auto& events) { return has_error(events, step.error); }))
                << "no error with: " << step.error;
        }
        if (step.also) step.also(device, driver);
    }
    EXPECT_EQ(driver.events.of<DriverErrorEvent>().size(), errors_expected);
    for (auto& e : driver.events.of<DriverErrorEvent>())
        if (errors_expected == 0) ADD_FAILURE() << e.where << ": " << e.message;
    for (auto& key : kSecretKeys)
        if (row.settings.contains(key)) expect_never_shown(driver.events, row.settings[key].get<std::string>());
}

// Waits until `request` was made `count` times in all, then checks that no more come while the
// driver handles a call that makes no request: a driver that should stop has stopped.
std::function<void(HttpDevice&, RunningDriver&)> made_exactly(std::string request, std::size_t count) {
    return [request, count](HttpDevice& device, RunningDriver& driver) {
        ASSERT_TRUE(device.wait_count(request, count)) << describe(device.requests());
        driver.call("__no_such_action");
        EXPECT_EQ(device.count(request), count) << describe(device.requests());
    };
}

// ---- answers the devices give

DeviceReply html(unsigned status = 200) {
    DeviceReply answer;
    answer.status = status;
    answer.content_type = "text/html";
    answer.body = "<html><body><h1>Login</h1></body></html>";
    return answer;
}

DeviceReply chunked(std::string body) {
    DeviceReply answer = json_reply(std::move(body));
    answer.shape = DeviceReply::Shape::Chunked;
    return answer;
}

DeviceReply silent() {
    DeviceReply answer;
    answer.shape = DeviceReply::Shape::Silent;
    return answer;
}

DeviceReply dropped() {
    DeviceReply answer;
    answer.shape = DeviceReply::Shape::Close;
    return answer;
}

DeviceReply with_cookie(std::string cookie) {
    DeviceReply answer = json_reply("{\"success\":true}");
    answer.headers = {{"Set-Cookie", std::move(cookie)}};
    return answer;
}

const std::string kElgato = "/elgato/lights";
const std::string kOverkiz = "/enduser-mobile-web/enduserAPI";
const Json kOverkizSettings = {{"username", "me@example.com"}, {"password", "tahoma-pw"}, {"deviceUrl", "io://1234/5678"}};

Json overkiz_command(const std::string& name, Json parameters) {
    return Json{{"label", "Vorn command"},
                {"actions", {{{"deviceURL", "io://1234/5678"}, {"commands", {{{"name", name}, {"parameters", parameters}}}}}}}};
}

INSTANTIATE_TEST_SUITE_P(
    Catalogue, LocalRestDrivers,
    ::testing::Values(
        // ---- elgato-key-light
        Row{"elgato_reads_then_sets_brightness_clamped", "elgato-key-light", Json::object(),
            {Step{.answers = {{"GET " + kElgato, json_reply(R"({"numberOfLights":1,"lights":[{"on":1,"brightness":42,"temperature":213}]})")}},
                  .sent = {{.request = "GET " + kElgato}},
                  .states = {{"light.on", {}, true}, {"light.brightness", {}, 42}}},
             Step{.answers = {{"PUT " + kElgato, json_reply(R"({"numberOfLights":1,"lights":[{"on":1,"brightness":100}]})")},
                              {"GET " + kElgato, json_reply(R"({"numberOfLights":1,"lights":[{"on":1,"brightness":100}]})")}},
                  .action = "setBrightness",
                  .params = {{"value", 130.4}},
                  .sent = {{.request = "PUT " + kElgato, .json = {{"numberOfLights", 1}, {"lights", {{{"on", 1}, {"brightness", 100}}}}},
                            .headers = {{"content-type", "application/json"}}},
                           {.request = "GET " + kElgato}},
                  .states = {{"light.brightness", {}, 100}}},
             Step{.action = "turnOff",
                  .sent = {{.request = "PUT " + kElgato, .json = {{"numberOfLights", 1}, {"lights", {{{"on", 0}}}}}}}}}},
        // Polls every 30 s (3 s here) over one kept-alive connection, chunked answers, a change seen.
        Row{"elgato_poll_sees_change_over_keep_alive", "elgato-key-light", Json::object(),
            {Step{.answers = {{"GET " + kElgato, chunked(R"({"numberOfLights":1,"lights":[{"on":1,"brightness":20}]})")}},
                  .sent = {{.request = "GET " + kElgato}},
                  .states = {{"light.on", {}, true}}},
             Step{.answers = {{"GET " + kElgato, chunked(R"({"numberOfLights":1,"lights":[{"on":0,"brightness":20}]})")}},
                  .sent = {{.request = "GET " + kElgato}},
                  .states = {{"light.on", {}, false}},
                  .also = [](HttpDevice& device, RunningDriver&) { EXPECT_EQ(device.connections(), 1u); }}},
            Address::host_and_port, HttpDevice::Scheme::http, 10.0},
        Row{"elgato_html_and_500_are_failures", "elgato-key-light", Json::object(),
            {Step{.answers = {{"GET " + kElgato, html()}}, .sent = {{.request = "GET " + kElgato}}, .log = "Refresh failed: "},
             Step{.answers = {{"PUT " + kElgato, json_reply("{\"error\":\"busy\"}", 500)}},
                  .action = "turnOn",
                  .sent = {{.request = "PUT " + kElgato}},
                  .log = "Command failed: HTTP 500",
                  .also = [](HttpDevice& device, RunningDriver& driver) {
                      driver.call("__no_such_action");
                      EXPECT_FALSE(driver.events.last_state("light.on"));
                      EXPECT_EQ(device.count("GET " + kElgato), 1u);  // no reading after a failed command
                  }}}},

        // ---- nanoleaf
        Row{"nanoleaf_pair_keeps_token_out_of_the_log", "nanoleaf", Json::object(),
            {Step{.answers = {{"POST /api/v1/new", json_reply(R"({"auth_token":"PairedTok3n"})")}},
                  .action = "pair",
                  .sent = {{.request = "POST /api/v1/new"}},
                  .states = {{"pairing.token", {}, "PairedTok3n"}},
                  .log = "Pairing succeeded",
                  .also = [](HttpDevice& device, RunningDriver& driver) {
                      for (auto& line : driver.events.logs()) EXPECT_EQ(line.find("PairedTok3n"), std::string::npos) << line;
                      EXPECT_EQ(device.requests().size(), 1u);  // no reading without a token
                  }},
             Step{.answers = {{"POST /api/v1/new", json_reply("{}", 403)}},
                  .action = "pair",
                  .sent = {{.request = "POST /api/v1/new"}},
                  .log = "Pairing failed (was the power button held for 5-7s first?): HTTP 403"}}},
        Row{"nanoleaf_reads_and_commands_with_token", "nanoleaf", {{"authToken", "tok123"}},
            {Step{.answers = {{"GET /api/v1/tok123", json_reply(R"({"name":"Shapes","state":{"on":{"value":true},"brightness":{"value":55,"max":100}}})")},
                              {"PUT /api/v1/tok123/state", DeviceReply{.status = 204, .content_type = ""}},
                              {"PUT /api/v1/tok123/effects", DeviceReply{.status = 204, .content_type = ""}}},
                  .sent = {{.request = "GET /api/v1/tok123"}},
                  .states = {{"panel.on", {}, true}, {"panel.brightness", {}, 55}}},
             Step{.action = "setBrightness",
                  .params = {{"value", 150}},
                  .sent = {{.request = "PUT /api/v1/tok123/state", .json = {{"brightness", {{"value", 100}, {"duration", 0}}}}},
                           {.request = "GET /api/v1/tok123"}}},
             Step{.action = "turnOff", .sent = {{.request = "PUT /api/v1/tok123/state", .json = {{"on", {{"value", false}}}}}}},
             Step{.action = "setEffect",
                  .params = {{"name", "Northern Lights"}},
                  .sent = {{.request = "PUT /api/v1/tok123/effects", .json = {{"select", "Northern Lights"}}}}}}},

        // ---- tasmota
        Row{"tasmota_relay_index_trimmed_no_user", "tasmota", {{"relayIndex", " 2 "}},
            {Step{.answers = {{"GET /cm", json_reply(R"({"StatusSTS":{"Time":"2026-12-17T10:00:00","POWER":"ON","Dimmer":40}})")}},
                  .sent = {{.request = "GET /cm", .target = "/cm?cmnd=Status%2011"}},
                  .states = {{"power", {}, true}, {"dimmer", {}, 40}}},
             Step{.answers = {{"GET /cm", json_reply(R"({"POWER2":"OFF"})")}},
                  .action = "turnOff",
                  .sent = {{.request = "GET /cm", .target = "/cm?cmnd=Power2%20Off"}},
                  .states = {{"power", {}, false}}},
             Step{.answers = {{"GET /cm", json_reply(R"({"POWER2":"ON"})")}},
                  .action = "toggle",
                  .sent = {{.request = "GET /cm", .target = "/cm?cmnd=Power2%20Toggle"}},
                  .states = {{"power", {}, true}}}},
            Address::host_with_port},
        Row{"tasmota_credentials_in_query_dimmer_clamped", "tasmota", {{"username", "admin"}, {"password", "p&ss word"}},
            {Step{.answers = {{"GET /cm", json_reply(R"({"StatusSTS":{"POWER1":"OFF"}})")}},
                  .sent = {{.request = "GET /cm", .target = "/cm?user=admin&password=p%26ss%20word&cmnd=Status%2011"}},
                  .states = {{"power", {}, false}}},
             Step{.answers = {{"GET /cm", json_reply(R"({"POWER":"ON","Dimmer":100})")}},
                  .action = "setDimmer",
                  .params = {{"level", 180}},
                  .sent = {{.request = "GET /cm", .target = "/cm?user=admin&password=p%26ss%20word&cmnd=Dimmer%20100"}},
                  .states = {{"dimmer", {}, 100}}},
             Step{.answers = {{"GET /cm", html(500)}},
                  .action = "turnOn",
                  .sent = {{.request = "GET /cm", .target = "/cm?user=admin&password=p%26ss%20word&cmnd=Power%20On"}},
                  .log = "Command failed: HTTP 500"}},
            Address::host_with_port},
        // A device that stops answering: each poll gives up after its time limit (10 s, here
        // 100 ms), and the driver reads again once the device is back.
        Row{"tasmota_stops_answering_then_comes_back", "tasmota", Json::object(),
            {Step{.answers = {{"GET /cm", silent()}},
                  .sent = {{.request = "GET /cm"}, {.request = "GET /cm"}},
                  .log = "Refresh failed: no reply within 10 s"},
             Step{.answers = {{"GET /cm", json_reply(R"({"StatusSTS":{"POWER":"ON"}})")}},
                  .states = {{"power", {}, true}}}},
            Address::host_with_port, HttpDevice::Scheme::http, 100.0},

        // ---- fibaro
        Row{"fibaro_value_text_zero_then_set_value", "fibaro", {{"username", "admin"}, {"password", "fib-pw"}, {"deviceId", "12"}},
            {Step{.answers = {{"GET /api/devices/12", json_reply(R"({"id":12,"properties":{"value":"0","dead":"false"}})")},
                              {"GET /api/callAction", json_reply("")}},
                  .sent = {{.request = "GET /api/devices/12", .headers = {{"authorization", "Basic YWRtaW46ZmliLXB3"}}}},
                  .states = {{"device.on", {}, false}, {"device.value", {}, 0}}},
             Step{.answers = {{"GET /api/devices/12", json_reply(R"({"id":12,"properties":{"value":43}})")}},
                  .action = "setValue",
                  .params = {{"value", 42.6}},
                  .sent = {{.request = "GET /api/callAction", .target = "/api/callAction?deviceID=12&name=setValue&arg1=43",
                            .headers = {{"authorization", "Basic YWRtaW46ZmliLXB3"}}},
                           {.request = "GET /api/devices/12"}},
                  .states = {{"device.on", {}, true}, {"device.value", {}, 43}}},
             Step{.answers = {{"GET /api/devices/12", json_reply(R"({"id":12,"properties":{"value":true}})")}},
                  .action = "turnOn",
                  .sent = {{.request = "GET /api/callAction", .target = "/api/callAction?deviceID=12&name=turnOn"}, {.request = "GET /api/devices/12"}},
                  .states = {{"device.value", {}, 1}}}},
            Address::host_with_port},
        Row{"fibaro_wrong_password_is_a_failure", "fibaro", {{"username", "admin"}, {"password", "wrong-pw"}, {"deviceId", "5"}},
            {Step{.answers = {{"GET /api/devices/5", html(401)}}, .sent = {{.request = "GET /api/devices/5"}}, .log = "Refresh failed: HTTP 401"}},
            Address::host_with_port},

        // ---- bond
        Row{"bond_actions_with_token_speed_clamped", "bond", {{"token", "b0ndT0ken"}, {"deviceId", "ab12"}},
            {Step{.answers = {{"PUT /v2/devices/ab12/actions/SetSpeed", json_reply("{}")},
                              {"PUT /v2/devices/ab12/actions/TurnOn", json_reply("{}")}},
                  .action = "setSpeed",
                  .params = {{"value", 9}},
                  .sent = {{.request = "PUT /v2/devices/ab12/actions/SetSpeed", .json = {{"argument", 6}},
                            .headers = {{"bond-token", "b0ndT0ken"}, {"content-type", "application/json"}}}}},
             Step{.action = "turnOn", .sent = {{.request = "PUT /v2/devices/ab12/actions/TurnOn", .json = Json::object()}}},
             Step{.answers = {{"PUT /v2/devices/ab12/actions/ToggleOpen", dropped()}},
                  .action = "toggleOpen",
                  .sent = {{.request = "PUT /v2/devices/ab12/actions/ToggleOpen"}},
                  .log = "Command failed: "}},
            Address::host_with_port},
        Row{"bond_discovery_skips_underscore_keys", "bond", {{"token", "b0ndT0ken"}},
            {Step{.answers = {{"GET /v2/devices", json_reply(R"({"_":"7fc1e84b","aa11":{"_":"00"},"bb22":{"_":"01"}})")},
                              {"GET /v2/devices/aa11", json_reply(R"({"name":"Ceiling Fan","type":"CF"})")},
                              {"GET /v2/devices/bb22", json_reply("{}", 500)}},
                  .action = "discoverDevices",
                  .sent = {{.request = "GET /v2/devices"}, {.request = "GET /v2/devices/aa11"}, {.request = "GET /v2/devices/bb22"}},
                  .states = {{"discovery.devices", {}, R"([{"id":"aa11","name":"Ceiling Fan"},{"id":"bb22"}])"}},
                  .also = [](HttpDevice& device, RunningDriver&) { EXPECT_EQ(device.count("GET /v2/devices/_"), 0u); }}},
            Address::host_with_port},

        // ---- konnected
        Row{"konnected_output_on_off", "konnected", {{"pin", 8}},
            {Step{.answers = {{"PUT /device", json_reply(R"({"pin":8,"state":1})")}},
                  .action = "setOutputOn",
                  .sent = {{.request = "PUT /device", .json = {{"pin", 8}, {"state", 1}}, .headers = {{"content-type", "application/json"}}}}},
             Step{.action = "setOutputOff", .sent = {{.request = "PUT /device", .json = {{"pin", 8}, {"state", 0}}}}},
             Step{.answers = {{"PUT /device", dropped()}},
                  .action = "setOutputOn",
                  .sent = {{.request = "PUT /device"}},
                  .log = "Command failed: "},
             // A reply far beyond what the board sends is cut off, not gathered.
             Step{.answers = {{"PUT /device", chunked(std::string(200000, ' '))}},
                  .action = "setOutputOff",
                  .sent = {{.request = "PUT /device"}},
                  .log = "Command failed: reply larger than 16384 bytes"}}},

        // ---- powerview
        Row{"powerview_reads_and_moves_shade", "powerview", {{"shadeId", "7"}},
            {Step{.answers = {{"GET /home/shades/7", json_reply(R"({"id":7,"name":"Kitchen","positions":{"primary":30,"tilt":0}})")},
                              {"PUT /home/shades/positions", json_reply("{}")}},
                  .sent = {{.request = "GET /home/shades/7"}},
                  .states = {{"shade.position", {}, 30}}},
             Step{.answers = {{"GET /home/shades/7", json_reply(R"({"id":7,"positions":{"primary":55}})")}},
                  .action = "setPosition",
                  .params = {{"value", 55}},
                  .sent = {{.request = "PUT /home/shades/positions", .target = "/home/shades/positions?ids=[7]",
                            .json = {{"positions", {{"primary", 55}}}}},
                           {.request = "GET /home/shades/7"}},
                  .states = {{"shade.position", {}, 55}}},
             Step{.action = "close",
                  .sent = {{.request = "PUT /home/shades/positions", .json = {{"positions", {{"primary", 0}}}}}}},
             Step{.action = "open",
                  .sent = {{.request = "PUT /home/shades/positions", .json = {{"positions", {{"primary", 100}}}}}}}},
            Address::host_with_port},
        Row{"powerview_discovery_objects_or_plain_ids", "powerview", Json::object(),
            {Step{.answers = {{"GET /home/shades", json_reply(R"({"shadeData":[{"id":1,"name":"Left"},{"id":2,"name":"Right"}]})")}},
                  .action = "discoverShades",
                  .sent = {{.request = "GET /home/shades"}},
                  .states = {{"discovery.shades", {}, R"([{"id":1,"name":"Left"},{"id":2,"name":"Right"}])"}}},
             Step{.answers = {{"GET /home/shades", json_reply(R"({"shadeIds":[3,4]})")}},
                  .action = "discoverShades",
                  .sent = {{.request = "GET /home/shades"}},
                  .states = {{"discovery.shades", {}, R"([{"id":3},{"id":4}])"}}},
             Step{.answers = {{"GET /home/shades", html()}},
                  .action = "discoverShades",
                  .sent = {{.request = "GET /home/shades"}},
                  .log = "discoverShades failed: "}},
            Address::host_with_port},

        // ---- nuki
        Row{"nuki_state_and_unlock", "nuki", {{"token", "nukiTok"}, {"nukiId", "99"}},
            {Step{.answers = {{"GET /lockState", json_reply(R"({"mode":2,"state":1,"stateName":"locked","batteryCritical":false})")},
                              {"GET /lockAction", json_reply(R"({"success":true,"batteryCritical":false})")}},
                  .sent = {{.request = "GET /lockState", .target = "/lockState?token=nukiTok&nukiId=99"}},
                  .states = {{"lock.locked", {}, true}, {"lock.batteryCritical", {}, false}}},
             Step{.answers = {{"GET /lockState", json_reply(R"({"state":3,"batteryCritical":false})")}},
                  .action = "unlock",
                  .sent = {{.request = "GET /lockAction", .target = "/lockAction?token=nukiTok&nukiId=99&action=1"}, {.request = "GET /lockState"}},
                  .states = {{"lock.locked", {}, false}}},
             // State 2 (unlocking) says nothing certain: "lock.locked" stays as it was.
             Step{.answers = {{"GET /lockState", json_reply(R"({"state":2,"batteryCritical":true})")}},
                  .action = "refresh",
                  .sent = {{.request = "GET /lockState"}},
                  .states = {{"lock.batteryCritical", {}, true}},
                  .also = [](HttpDevice&, RunningDriver& driver) {
                      EXPECT_EQ(driver.events.last_state("lock.locked"), Json(false));
                  }},
             Step{.action = "unlatch", .sent = {{.request = "GET /lockAction", .target = "/lockAction?token=nukiTok&nukiId=99&action=3"}}},
             Step{.action = "lock", .sent = {{.request = "GET /lockAction", .target = "/lockAction?token=nukiTok&nukiId=99&action=2"}}}}},
        Row{"nuki_discovery_and_refused_action", "nuki", {{"token", "nukiTok"}, {"nukiId", "99"}},
            {Step{.answers = {{"GET /lockState", json_reply(R"({"state":1})")},
                              {"GET /list", json_reply(R"([{"deviceType":0,"nukiId":11,"name":"Front door","lastKnownState":{}}])")}},
                  .action = "discoverLocks",
                  .sent = {{.request = "GET /list", .target = "/list?token=nukiTok"}},
                  .states = {{"discovery.locks", {}, R"([{"id":11,"name":"Front door"}])"}}},
             // A failed lock action is the action's error, and its text never carries the token.
             Step{.answers = {{"GET /lockAction", json_reply(R"({"success":false})", 401)}},
                  .action = "lock",
                  .sent = {{.request = "GET /lockAction"}},
                  .error = "HTTP 401"},
             Step{.answers = {{"GET /lockAction", json_reply(R"({"success":false})")}},
                  .action = "unlock",
                  .sent = {{.request = "GET /lockAction"}},
                  .error = "did not unlock"}}},

        // ---- somfy-overkiz: the vendor's server over HTTPS
        Row{"overkiz_login_then_command", "somfy-overkiz", kOverkizSettings,
            {Step{.answers = {{"POST " + kOverkiz + "/login", with_cookie("JSESSIONID=5EC2E7; Path=/enduser-mobile-web; Secure; HttpOnly")},
                              {"POST " + kOverkiz + "/exec/apply", json_reply(R"({"execId":"a1"})")}},
                  .action = "open",
                  .sent = {{.request = "POST " + kOverkiz + "/login", .body = "userId=me%40example.com&userPassword=tahoma-pw",
                            .headers = {{"content-type", "application/x-www-form-urlencoded"}}},
                           {.request = "POST " + kOverkiz + "/exec/apply", .json = overkiz_command("open", Json::array()),
                            .headers = {{"cookie", "JSESSIONID=5EC2E7"}, {"content-type", "application/json"}}}}},
             // The session is kept: no second login.
             Step{.action = "setPosition",
                  .params = {{"position", 120}},
                  .sent = {{.request = "POST " + kOverkiz + "/exec/apply", .json = overkiz_command("setClosure", {100})}},
                  .also = [](HttpDevice& device, RunningDriver&) { EXPECT_EQ(device.count("POST " + kOverkiz + "/login"), 1u); }}},
            Address::endpoint, HttpDevice::Scheme::https},
        Row{"overkiz_two_401s_send_twice_then_stop", "somfy-overkiz", kOverkizSettings,
            {Step{.answers = {{"POST " + kOverkiz + "/login", with_cookie("JSESSIONID=AAA; Path=/")},
                              {"POST " + kOverkiz + "/exec/apply", json_reply("{}", 401)}},
                  .action = "stop",
                  .sent = {{.request = "POST " + kOverkiz + "/login"},
                           {.request = "POST " + kOverkiz + "/exec/apply", .json = overkiz_command("stop", Json::array())},
                           {.request = "POST " + kOverkiz + "/login"},
                           {.request = "POST " + kOverkiz + "/exec/apply", .json = overkiz_command("stop", Json::array())}},
                  .log = "Command failed: HTTP 401",
                  .also = made_exactly("POST " + kOverkiz + "/exec/apply", 2)}},
            Address::endpoint, HttpDevice::Scheme::https},
        Row{"overkiz_refused_login_sends_nothing", "somfy-overkiz", kOverkizSettings,
            {Step{.answers = {{"POST " + kOverkiz + "/login", json_reply(R"({"error":"Bad credentials"})", 401)}},
                  .action = "close",
                  .sent = {{.request = "POST " + kOverkiz + "/login"}},
                  .log = "Login failed - check TaHoma account credentials",
                  .also = made_exactly("POST " + kOverkiz + "/exec/apply", 0)}},
            Address::endpoint, HttpDevice::Scheme::https},

        // ---- adguard-home
        Row{"adguard_reads_and_disables_for_minutes", "adguard-home", {{"username", "admin"}, {"password", "s3cret"}},
            {Step{.answers = {{"GET /control/status", json_reply(R"({"version":"v0.107.43","protection_enabled":true,"running":true})")},
                              {"GET /control/stats", json_reply(R"({"num_dns_queries":1200,"num_blocked_filtering":87,"dns_queries":[1,2]})")},
                              {"POST /control/protection", DeviceReply{.content_type = "text/plain"}}},
                  .sent = {{.request = "GET /control/status", .headers = {{"authorization", "Basic YWRtaW46czNjcmV0"}}}, {.request = "GET /control/stats"}},
                  .states = {{"protection.enabled", {}, true}, {"stats.queriesToday", {}, 1200}, {"stats.blockedToday", {}, 87}}},
             Step{.answers = {{"GET /control/status", json_reply(R"({"protection_enabled":false})")}},
                  .action = "disableProtection",
                  .params = {{"durationMinutes", 5}},
                  .sent = {{.request = "POST /control/protection", .json = {{"enabled", false}, {"duration", 300000}},
                            .headers = {{"authorization", "Basic YWRtaW46czNjcmV0"}, {"content-type", "application/json"}}},
                           {.request = "GET /control/status"}},
                  .states = {{"protection.enabled", {}, false}}},
             Step{.action = "enableProtection", .sent = {{.request = "POST /control/protection", .json = {{"enabled", true}, {"duration", 0}}}}}}},
        Row{"adguard_without_user_html_is_a_failure", "adguard-home", Json::object(),
            {Step{.answers = {{"GET /control/status", html()}},
                  .sent = {{.request = "GET /control/status", .without = {"authorization"}}},
                  .log = "Refresh failed: "}}},

        // ---- opnsense: HTTPS with the firewall's certificate verified
        Row{"opnsense_firmware_status_and_service_commands", "opnsense", {{"apiKey", "k3yAbc"}, {"apiSecret", "opn-secret"}},
            {Step{.answers = {{"GET /api/core/firmware/status", json_reply(R"({"status":"none","status_msg":"no updates"})")},
                              {"POST /api/core/service/restart/unbound%20dns", json_reply(R"({"result":"ok"})")}},
                  .sent = {{.request = "GET /api/core/firmware/status", .headers = {{"authorization", "Basic azN5QWJjOm9wbi1zZWNyZXQ="}}}},
                  .states = {{"firmware.status", {}, "none"}}},
             Step{.action = "restartService",
                  .params = {{"service", "unbound dns"}},
                  .sent = {{.request = "POST /api/core/service/restart/unbound%20dns", .headers = {{"authorization", "Basic azN5QWJjOm9wbi1zZWNyZXQ="}}}}},
             Step{.answers = {{"POST /api/core/system/reboot", json_reply("{}", 500)}},
                  .action = "reboot",
                  .sent = {{.request = "POST /api/core/system/reboot"}},
                  .log = "reboot failed: HTTP 500"}},
            Address::host_with_port, HttpDevice::Scheme::https}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::drivers_test
