// Cloud drivers that authorise themselves with a PIN (ecobee) or a device code (tado), against
// their vendors' services (CloudProxy): the flow from the first request to the tokens, the
// "pending" answers polled over, the refresh token handed to the user in a state and never in the
// log, a rotated refresh token spent at the next renewal, the readings and commands with the token.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>

#include "tests/drivers/support/cloud_steps.hpp"

namespace vorn::drivers_test {
namespace {

// Plays scripted conversations between a thermostat driver and a fake cloud service. A table row
// names the driver, its settings and a list of ordered steps, and run_cloud_row works through them
// with the canned replies, expected requests, states and log texts they carry. Later steps lean on
// what earlier ones left in the driver, such as a token it was given. The helpers build replies
// and expected requests from the same constants, so a value handed out in one reply can be looked
// for in a later request. Two tado tests stand outside the table because they judge the order and
// the timing of polls, which they take from the service's request record.
class PinCloudDrivers : public ::testing::TestWithParam<CloudRow> {};

// All rows share this one body, so a new conversation is a new CloudRow in the list below and
// needs no test code of its own.
TEST_P(PinCloudDrivers, Converse) { run_cloud_row(GetParam()); }

// The tado device-code row expects this content type on its first POST, whose body is a form and
// not JSON.
const std::string kForm = "application/x-www-form-urlencoded";

// The value of `name` in a URL query, percent-decoded.
std::string query_value(const std::string& target, const std::string& name) {
    // The search runs over the whole request target, path included, so the query starts just after
    // the first question mark.
    auto start = target.find('?');
    // A target without a query becomes an empty string. The loop then looks at one empty pair,
    // matches nothing and falls through to the empty result.
    std::string query = start == std::string::npos ? "" : target.substr(start + 1);
    std::size_t at = 0;
    // The comparison lets `at` equal the size, where substr is still valid and yields an empty
    // pair, as after a trailing "&". After the last pair `at` is size + 1, which ends the loop.
    while (at <= query.size()) {
        auto end = query.find('&', at);
        // The last pair has no "&" behind it, so it runs to the end of the query.
        if (end == std::string::npos) end = query.size();
        auto pair = query.substr(at, end - at);
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test. The "=" belongs to the prefix so that asking for "code" does not pick up
        // "codes=1".
        if (pair.rfind(name + "=", 0) == 0) {
            std::string raw = pair.substr(name.size() + 1), out;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // At least two characters must follow the "%", so one cut off at the end is copied
                // as it stands. The digit check keeps std::stoi from throwing on text that is no
                // number, and the cast is there because isxdigit is undefined for negative char
                // values.
                if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1]))) {
                    // "%7B" gives stoi the text "7B", which is 123 in base 16 and so the character
                    // "{".
                    out += char(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                    // Skips the two digits; the loop's own increment steps over the "%".
                    i += 2;
                } else {
                    // Form encoding writes a space as "+". A real plus arrives as "%2B" and is
                    // decoded in the branch above, so it is not turned into a space here.
                    out += raw[i] == '+' ? ' ' : raw[i];
                }
            }
            // The first match wins if the name occurs twice in the query.
            return out;
        }
        at = end + 1;
    }
    // A missing name and a name with an empty value both give an empty string, so a caller can't
    // tell them apart.
    return {};
}

// ---- ecobee

const std::string kEcobee = "api.ecobee.com";
// This opaque value goes into the canned /authorize reply and into the expected /token target,
// which ties the code the driver sends back to the one it was given.
const std::string kCode = "uH1QCnDU7dGh6G7S0tiqTQdYlZ8Ih9Nx";

// Temperatures are whole tenths of a degree: 712 is expected as the state 71.2, and a desired_heat
// of 684 as 68.4. Only the heat setpoint varies, so a row can tell by that state which of several
// reads the driver took its values from.
std::string ecobee_thermostats(int desired_heat) {
    // The additional pair of braces around the thermostat makes the list an array holding one
    // object; without it the value would be the object itself.
    return Json{{"thermostatList",
                 {{{"identifier", "318324702718"},
                   {"runtime", {{"actualTemperature", 712}, {"desiredHeat", desired_heat}, {"desiredCool", 750}}},
                   {"settings", {{"hvacMode", "heat"}}}}}},
                {"status", {{"code", 0}, {"message", ""}}}}
        .dump();
}

// The read request the service saw last, its "json" query decoded.
Json last_ecobee_read(CloudProxy& cloud) {
    // Stays null if the service saw no such read, and null differs from the object the caller
    // compares with, so a missing read fails the check.
    Json found;
    // Each match overwrites the one before, which leaves the latest read. The path is compared
    // without its query, while the query is taken from the full target. With exceptions switched
    // off, parse returns a discarded value for bad JSON, so the comparison fails instead of the
    // test throwing.
    for (auto& r : cloud.service().requests())
        if (r.method == "GET" && r.path == "/1/thermostat") found = Json::parse(query_value(r.target, "json"), nullptr, false);
    return found;
}

// Builds the check that a step carries in `also`. The expected selection depends on the settings:
// the rows pass "registered" with an empty match when no thermostatId is set, and "thermostats"
// with the id when there is one.
std::function<void(CloudProxy&, RunningDriver&)> ecobee_read_selects(std::string type, std::string match) {
    // The strings are captured by value because the check runs after this function has returned,
    // when references to its parameters would dangle.
    return [type, match](CloudProxy& cloud, RunningDriver&) {
        // The whole document is compared, so a surplus key fails just as a missing one does. The
        // parentheses around the Json are needed because the preprocessor would split the macro's
        // arguments at the commas inside the braces.
        EXPECT_EQ(last_ecobee_read(cloud), (Json{{"selection",
                                                  {{"selectionType", type},
                                                   {"selectionMatch", match},
                                                   {"includeRuntime", true},
                                                   {"includeSettings", true}}}}));
    };
}

// With a refresh token already in the settings, the rows that use this expect a POST /token in
// their first step, without any PIN exchange.
const Json kEcobeeSettings = {{"apiKey", "eb-key"}, {"refreshToken", "eb-refresh-old"}, {"thermostatId", "318324702718"}};
// The rows that release a held reply ask for this number plus one, so both follow a change made
// here.
const std::uint64_t kEcobeeIdleTimers = 1;  // the poll

// Builds the body expected for a command. The selection type stays "thermostats" even where the
// match is empty, unlike in reads. Temperatures in the function are tenths as well: setHold with
// 68.4 and 75 must arrive as 684 and 750.
Json ecobee_write(const std::string& match, Json function) {
    // The braces around the moved function make "functions" an array with one element, even though
    // a command sends a single function.
    return Json{{"selection", {{"selectionType", "thermostats"}, {"selectionMatch", match}}}, {"functions", {std::move(function)}}};
}

// ---- tado

const std::string kTadoLogin = "login.tado.com";
// Readings and overlays go to this host, while device codes and tokens come from the login host.
// The expected requests name the host, so one sent to the wrong place is noticed.
const std::string kTado = "my.tado.com";
const std::string kTadoClient = "1bb50063-6b0c-4d11-bd99-387f4a91cc46";
// The home and zone numbers here must agree with homeId and zoneId in kTadoSettings, since the
// rows expect the driver to form its paths from those settings.
const std::string kZone = "/api/v2/homes/123456/zones/1";
// Objects at namespace scope in one file are built from top to bottom, and this one copies
// kTadoClient, so it must stay below it. It has no refresh token, so rows that need one add it
// through with_settings.
const Json kTadoSettings = {{"clientId", kTadoClient}, {"homeId", "123456"}, {"zoneId", "1"}};
// The row that reads the zone expects "ON" to become true, with 21.0 as the target and 19.8 as the
// current temperature. The humidity is part of the reply, but no row names a state for it.
const std::string kZoneState =
    R"({"setting":{"type":"HEATING","power":"ON","temperature":{"celsius":21.0}},"sensorDataPoints":{"insideTemperature":{"celsius":19.8},"humidity":{"percentage":48.2}}})";

// Gives the exact body of one poll, so the field order and the percent-encoding of the grant type
// count in comparisons. The code is inserted unescaped and must therefore consist of characters
// that need no encoding, as "DC-1" does.
std::string device_code_poll(const std::string& code) {
    return "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=" + code + "&client_id=" + kTadoClient;
}

// `interval_field` is a raw piece of JSON placed just before the closing brace, so it has to bring
// its own leading comma, as in `,"interval":5`. An empty string leaves the interval out, and the
// driver must then choose one itself.
DeviceReply tado_device_code(const std::string& code, const std::string& interval_field) {
    return json_reply(R"({"device_code":")" + code +
                      R"(","user_code":"7BQ5ZQ","verification_uri":"https://login.tado.com/oauth2/device","verification_uri_complete":"https://login.tado.com/oauth2/device?user_code=7BQ5ZQ","expires_in":300)" +
                      interval_field + "}");
}

// `settings` is taken by value, so update changes a copy and the shared constant stays as it was
// for the other rows. A key present in both takes the value from `more`.
Json with_settings(Json settings, const Json& more) {
    settings.update(more);
    return settings;
}

// Steps of a row can't be reordered alone: in the rotation row the second renewal must carry the
// token issued in the first step. Replies under `once` are used up before those under `answers`,
// so two pending replies followed by the tokens make three polls. Commands also check limits: 30
// celsius must go out as 25. The lambda at the end makes the row name the test name, so names must
// be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, PinCloudDrivers,
    ::testing::Values(
        // ---- ecobee: the PIN flow from the start, its pending answer, the tokens, then a hold
        CloudRow{"ecobee_pin_flow_reads_and_holds", "ecobee", Json{{"apiKey", "eb-key"}},
                 {CloudStep{},
                  CloudStep{.action = "completePinAuth", .log = "No pending PIN authorization - run startPinAuth first"},
                  CloudStep{.answers = {{"GET /authorize",
                                         json_reply(R"({"ecobeePin":"bv29","code":")" + kCode + R"(","scope":"smartWrite","expires_in":9,"interval":30})")}},
                            .action = "startPinAuth",
                            .sent = {{.host = kEcobee, .request = "GET /authorize",
                                      .target = "/authorize?response_type=ecobeePin&client_id=eb-key&scope=smartWrite"}},
                            .states = {{"auth.pin", {}, "bv29"}},
                            .events = {{"pinReady", {{"pin", "bv29"}}}},
                            .log = "My Apps -> Add Application: bv29"},
                  CloudStep{.once = {{"POST /token",
                                      json_reply(R"({"error":"authorization_pending","error_description":"Waiting for user to authorize application."})", 401)}},
                            .action = "completePinAuth",
                            .sent = {{.host = kEcobee, .request = "POST /token",
                                      .target = "/token?grant_type=ecobeePin&code=" + kCode + "&client_id=eb-key", .body = ""}},
                            .log = "Authorization not complete yet: Waiting for user to authorize application."},
                  CloudStep{.answers = {{"POST /token",
                                         json_reply(R"({"access_token":"eb-access","token_type":"Bearer","refresh_token":"eb-refresh-1","expires_in":3599})")},
                                        {"GET /1/thermostat", json_reply(ecobee_thermostats(680))}},
                            .action = "completePinAuth",
                            .sent = {{.host = kEcobee, .request = "POST /token"},
                                     {.host = kEcobee, .request = "GET /1/thermostat", .headers = {{"authorization", "Bearer eb-access"}}}},
                            .states = {{"climate.currentTemp", {}, 71.2},
                                       {"climate.heatSetpoint", {}, 68},
                                       {"climate.coolSetpoint", {}, 75},
                                       {"climate.hvacMode", {}, "heat"},
                                       {"auth.refreshToken", {}, "eb-refresh-1"}},
                            .events = {{"authorized", Json::object()}},
                            .log = "Copy the state auth.refreshToken into the refreshToken setting",
                            .never_logged = "eb-refresh-1",
                            .also = ecobee_read_selects("registered", "")},
                  CloudStep{.answers = {{"POST /1/thermostat", json_reply(R"({"status":{"code":0,"message":""}})")},
                                        {"GET /1/thermostat", json_reply(ecobee_thermostats(684))}},
                            .action = "setHold",
                            .params = {{"heatTemp", 68.4}, {"coolTemp", 75}},
                            .sent = {{.host = kEcobee, .request = "POST /1/thermostat",
                                      .json = ecobee_write("", {{"type", "setHold"},
                                                                {"params", {{"holdType", "nextTransition"}, {"heatHoldTemp", 684}, {"coolHoldTemp", 750}}}}),
                                      .headers = {{"authorization", "Bearer eb-access"}, {"content-type", "application/json"}}},
                                     {.host = kEcobee, .request = "GET /1/thermostat"}},
                            .states = {{"climate.heatSetpoint", {}, 68.4}}}}},
        CloudRow{"ecobee_keeps_the_rotated_refresh_token_and_offers_it", "ecobee",
                 Json{{"apiKey", "eb-key"}, {"refreshToken", "eb-refresh-old"}, {"thermostatId", "318324702718"}},
                 {CloudStep{.answers = {{"POST /token", json_reply(R"({"access_token":"eb-access-1","refresh_token":"eb-refresh-new"})")},
                                        {"GET /1/thermostat", json_reply(ecobee_thermostats(680))}},
                            .sent = {{.host = kEcobee, .request = "POST /token",
                                      .target = "/token?grant_type=refresh_token&refresh_token=eb-refresh-old&client_id=eb-key"},
                                     {.host = kEcobee, .request = "GET /1/thermostat", .headers = {{"authorization", "Bearer eb-access-1"}}}},
                            .states = {{"climate.currentTemp", {}, 71.2}, {"auth.refreshToken", {}, "eb-refresh-new"}},
                            .log = "New refresh token issued: copy the state auth.refreshToken into the refreshToken setting",
                            .never_logged = "eb-refresh-new",
                            .also = ecobee_read_selects("thermostats", "318324702718")},
                  CloudStep{.answers = {{"POST /token", json_reply(R"({"access_token":"eb-access-2","refresh_token":"eb-refresh-newer"})")}},
                            .once = {{"GET /1/thermostat", json_reply(R"({"status":{"code":14,"message":"Authentication token has expired."}})", 401)}},
                            .action = "refresh",
                            .sent = {{.host = kEcobee, .request = "GET /1/thermostat"},
                                     {.host = kEcobee, .request = "POST /token",
                                      .target = "/token?grant_type=refresh_token&refresh_token=eb-refresh-new&client_id=eb-key"},
                                     {.host = kEcobee, .request = "GET /1/thermostat", .headers = {{"authorization", "Bearer eb-access-2"}}}},
                            .states = {{"auth.refreshToken", {}, "eb-refresh-newer"}}},
                  CloudStep{.answers = {{"POST /1/thermostat", json_reply(R"({"status":{"code":0,"message":""}})")},
                                        {"GET /1/thermostat", json_reply(ecobee_thermostats(690))}},
                            .action = "resumeProgram",
                            .sent = {{.host = kEcobee, .request = "POST /1/thermostat",
                                      .json = ecobee_write("318324702718", {{"type", "resumeProgram"}, {"params", {{"resumeAll", false}}}})},
                                     {.host = kEcobee, .request = "GET /1/thermostat"}},
                            .states = {{"climate.heatSetpoint", {}, 69}}}}},
        // A read whose answer is slow is under way when a refresh and then a command ask for one:
        // that read began before the command, so one more follows it (one for both asks).
        CloudRow{"ecobee_a_command_during_a_slow_read_reads_once_more", "ecobee", kEcobeeSettings,
                 {CloudStep{.answers = {{"POST /token", json_reply(R"({"access_token":"eb-access-1"})")}},
                            .once = {{"GET /1/thermostat", later(json_reply(ecobee_thermostats(680)))}},
                            .sent = {{.host = kEcobee, .request = "POST /token"}, {.host = kEcobee, .request = "GET /1/thermostat"}}},
                  CloudStep{.action = "refresh"},
                  CloudStep{.answers = {{"POST /1/thermostat", json_reply(R"({"status":{"code":0,"message":""}})")},
                                        {"GET /1/thermostat", json_reply(ecobee_thermostats(690))}},
                            .action = "resumeProgram",
                            .sent = {{.host = kEcobee, .request = "POST /1/thermostat"}, {.host = kEcobee, .request = "GET /1/thermostat"}},
                            .states = {{"climate.heatSetpoint", {}, 69}},
                            .release = HeldRelease{.after = 1, .timers = kEcobeeIdleTimers + 1}}}},
        // A 429 for that slow read pauses readings: the read asked for meanwhile waits for the pause.
        CloudRow{"ecobee_a_rate_limited_slow_read_reads_no_more", "ecobee", kEcobeeSettings,
                 {CloudStep{.answers = {{"POST /token", json_reply(R"({"access_token":"eb-access-1"})")}},
                            .once = {{"GET /1/thermostat", later(DeviceReply{.status = 429, .body = "{}", .headers = {{"Retry-After", "120"}}})}},
                            .sent = {{.host = kEcobee, .request = "POST /token"}, {.host = kEcobee, .request = "GET /1/thermostat"}}},
                  CloudStep{.answers = {{"POST /1/thermostat", json_reply(R"({"status":{"code":0,"message":""}})")},
                                        {"GET /1/thermostat", json_reply(ecobee_thermostats(690))}},
                            .action = "resumeProgram",
                            .sent = {{.host = kEcobee, .request = "POST /1/thermostat"}},
                            .log = "Rate limited by ecobee: readings pause for 120 s",
                            .absent = {"climate.heatSetpoint"},
                            .release = HeldRelease{.after = 1, .timers = kEcobeeIdleTimers + 1}}}},
        CloudRow{"ecobee_refused_refresh_reads_nothing", "ecobee", Json{{"apiKey", "eb-key"}, {"refreshToken", "eb-refresh-old"}},
                 {CloudStep{.answers = {{"POST /token",
                                         json_reply(R"({"error":"invalid_grant","error_description":"The authorization grant, token or refresh token is invalid."})", 400)}},
                            .sent = {{.host = kEcobee, .request = "POST /token"}},
                            .log = "Token refresh failed: The authorization grant, token or refresh token is invalid.",
                            .absent = {"climate.currentTemp"}}}},

        // ---- tado: the device-code flow polled past "pending" to the tokens, then the zone
        CloudRow{"tado_device_code_flow_polls_until_authorized", "tado", Json{{"clientId", kTadoClient}},
                 {CloudStep{},
                  CloudStep{.answers = {{"POST /oauth2/device_authorize", tado_device_code("XS_2wv3xY", "")},
                                        {"POST /oauth2/token", json_reply(R"({"access_token":"td-access","refresh_token":"td-refresh-1","expires_in":599})")}},
                            .once = {{"POST /oauth2/token", json_reply(R"({"error":"authorization_pending"})", 400)},
                                     {"POST /oauth2/token", json_reply(R"({"error":"authorization_pending"})", 400)}},
                            .action = "startDeviceAuth",
                            .sent = {{.host = kTadoLogin, .request = "POST /oauth2/device_authorize",
                                      .body = "client_id=" + kTadoClient + "&scope=offline_access", .headers = {{"content-type", kForm}}},
                                     {.host = kTadoLogin, .request = "POST /oauth2/token", .body = device_code_poll("XS_2wv3xY")},
                                     {.host = kTadoLogin, .request = "POST /oauth2/token", .body = device_code_poll("XS_2wv3xY")},
                                     {.host = kTadoLogin, .request = "POST /oauth2/token", .body = device_code_poll("XS_2wv3xY")}},
                            .states = {{"auth.refreshToken", {}, "td-refresh-1"}},
                            .events = {{"authPending", {{"verificationUri", "https://login.tado.com/oauth2/device"}, {"userCode", "7BQ5ZQ"}}},
                                       {"authComplete", Json::object()}},
                            .log = "Visit https://login.tado.com/oauth2/device?user_code=7BQ5ZQ and enter code 7BQ5ZQ to authorize (expires in 300s)",
                            .never_logged = "td-refresh-1"}},
                 10.0},
        CloudRow{"tado_expired_device_code_ends_the_flow", "tado", kTadoSettings,
                 {CloudStep{},
                  CloudStep{.answers = {{"POST /oauth2/device_authorize", tado_device_code("XS_2wv3xY", R"(,"interval":5)")},
                                        {"POST /oauth2/token", json_reply(R"({"error":"expired_token"})", 400)}},
                            .action = "startDeviceAuth",
                            .sent = {{.host = kTadoLogin, .request = "POST /oauth2/device_authorize"},
                                     {.host = kTadoLogin, .request = "POST /oauth2/token"}},
                            .log = "Device authorization ended: expired_token - run startDeviceAuth again"}},
                 10.0},
        CloudRow{"tado_reads_the_zone_and_sets_a_clamped_overlay", "tado", with_settings(kTadoSettings, {{"refreshToken", "td-refresh-old"}}),
                 {CloudStep{.answers = {{"POST /oauth2/token", json_reply(R"({"access_token":"td-access"})")},
                                        {"GET " + kZone + "/state", json_reply(kZoneState)}},
                            .sent = {{.host = kTadoLogin, .request = "POST /oauth2/token"},
                                     {.host = kTado, .request = "GET " + kZone + "/state", .headers = {{"authorization", "Bearer td-access"}}}},
                            .states = {{"power", {}, true}, {"targetTemp", {}, 21.0}, {"currentTemp", {}, 19.8}}},
                  CloudStep{.answers = {{"PUT " + kZone + "/overlay", json_reply(R"({"type":"MANUAL"})")}},
                            .action = "setTemperature",
                            .params = {{"celsius", 30}},
                            .sent = {{.host = kTado, .request = "PUT " + kZone + "/overlay",
                                      .json = {{"setting", {{"type", "HEATING"}, {"power", "ON"}, {"temperature", {{"celsius", 25}}}}},
                                               {"termination", {{"typeSkillBasedApp", "MANUAL"}}}},
                                      .headers = {{"authorization", "Bearer td-access"}}}}},
                  CloudStep{.answers = {{"DELETE " + kZone + "/overlay", text_reply(204, "", "")}},
                            .action = "resumeSchedule",
                            .sent = {{.host = kTado, .request = "DELETE " + kZone + "/overlay"}}}}},
        CloudRow{"tado_401_after_a_renewal_gives_up_after_one_repeat", "tado",
                 with_settings(kTadoSettings, {{"refreshToken", "td-refresh-old"}}),
                 {CloudStep{.answers = {{"POST /oauth2/token", json_reply(R"({"access_token":"td-access-1","refresh_token":"td-refresh-new"})")},
                                        {"GET " + kZone + "/state", json_reply(kZoneState)}},
                            .sent = {{.host = kTadoLogin, .request = "POST /oauth2/token",
                                      .body = "grant_type=refresh_token&refresh_token=td-refresh-old&client_id=" + kTadoClient},
                                     {.host = kTado, .request = "GET " + kZone + "/state", .headers = {{"authorization", "Bearer td-access-1"}}}},
                            .states = {{"power", {}, true}, {"auth.refreshToken", {}, "td-refresh-new"}},
                            .log = "New refresh token issued",
                            .never_logged = "td-refresh-new"},
                  CloudStep{.answers = {{"POST /oauth2/token", json_reply(R"({"access_token":"td-access-2"})")},
                                        {"GET " + kZone + "/state", json_reply(R"({"errors":[{"code":"unauthorized"}]})", 401)}},
                            .action = "refresh",
                            .sent = {{.host = kTado, .request = "GET " + kZone + "/state"},
                                     {.host = kTadoLogin, .request = "POST /oauth2/token",
                                      .body = "grant_type=refresh_token&refresh_token=td-refresh-new&client_id=" + kTadoClient},
                                     {.host = kTado, .request = "GET " + kZone + "/state", .headers = {{"authorization", "Bearer td-access-2"}}}}},
                  CloudStep{.answers = {{"PUT " + kZone + "/overlay", json_reply("{}", 422)}},
                            .action = "setTemperature",
                            .params = {{"celsius", 21.5}},
                            .sent = {{.host = kTado, .request = "PUT " + kZone + "/overlay", .headers = {{"authorization", "Bearer td-access-2"}}}},
                            .log = "setTemperature failed: HTTP 422"}}}),
    [](const ::testing::TestParamInfo<CloudRow>& info) { return info.param.name; });

// A second start replaces the first flow: from the new code's first poll on, the old code is never
// polled again, so exactly one device-authorisation poll runs.
TEST(PinCloudDriversTado, SecondDeviceAuthStartLeavesOnePoll) {
    // At ten times the normal speed the 5 s interval lasts about 500 ms. Being declared first, the
    // clock is destroyed last, after the driver and the proxy.
    FastClock clock(10);
    DeviceAnswers answers;
    // The first start gets DC-1 from this single reply and the second gets DC-2 from the standing
    // one below, so the code in a poll's body tells which flow sent it.
    answers.answer_once("POST /oauth2/device_authorize", tado_device_code("DC-1", R"(,"interval":5)"));
    answers.answer("POST /oauth2/device_authorize", tado_device_code("DC-2", R"(,"interval":5)"));
    // The answer never stops being pending, so neither flow can end by itself and the first can
    // stop only because the second replaced it.
    answers.answer("POST /oauth2/token", json_reply(R"({"error":"authorization_pending"})", 400));
    CloudProxy cloud(answers.responder());
    // These settings hold no refresh token, so the token requests counted below are polls and not
    // renewals.
    RunningDriver driver("tado", Json{{"connection", {{"transport", "http"}}}, {"settings", kTadoSettings}});
    // Returns the positions of one code's polls in the service's request list. Positions rather
    // than a count are needed because the test is about which poll came before which.
    auto polls_of = [&](const std::string& code) {
        std::vector<std::size_t> at;
        // Works on its own copy, so the size and the elements agree while the driver goes on
        // polling. Each call takes a new copy, and a later one may hold more polls.
        auto requests = cloud.service().requests();
        for (std::size_t i = 0; i < requests.size(); ++i)
            if (requests[i].path == "/oauth2/token" && requests[i].body == device_code_poll(code)) at.push_back(i);
        return at;
    };
    ASSERT_TRUE(driver.call("startDeviceAuth").ok);
    // The first flow must have polled at least once before it is replaced; otherwise the check on
    // DC-1 at the end would have nothing to look at.
    ASSERT_TRUE(cloud.service().wait_count("POST /oauth2/token", 1)) << describe(cloud.service().requests());
    ASSERT_TRUE(driver.call("startDeviceAuth").ok);
    ASSERT_TRUE(cloud.service().wait_count("POST /oauth2/device_authorize", 2));
    // Counted only once the second authorisation request has arrived, so the polls awaited next
    // come after it.
    auto before = cloud.service().count("POST /oauth2/token");
    // Four more polls leave room for one last DC-1 poll that was already on its way. With a count
    // of 1 before, the wait ends at 5.
    ASSERT_TRUE(cloud.service().wait_count("POST /oauth2/token", before + 4)) << describe(cloud.service().requests());
    // If both flows went on at the same interval, the four polls would split about two and two and
    // miss this limit. It also makes sure that the list is not empty before front() is called on
    // it.
    ASSERT_GE(polls_of("DC-2").size(), 3u) << describe(cloud.service().requests());
    // Positions are collected in ascending order, so the front one is the new code's first poll.
    auto first_new = polls_of("DC-2").front();
    // DC-1 polls are allowed up to that moment, because the old flow may poll while the second
    // authorisation is still being answered.
    for (auto at : polls_of("DC-1")) EXPECT_LT(at, first_new) << describe(cloud.service().requests());
    // Each start must announce its own code to the user, including the one that replaces a running
    // flow.
    EXPECT_EQ(driver.events.emitted("authPending").size(), 2u);
}

// An interval below a second from the service is taken as a second: on a clock ten times fast a
// poll can come at most every 100 ms, however late the count is read.
TEST(PinCloudDriversTado, ADeviceCodeIntervalBelowASecondPollsOnceASecond) {
    FastClock clock(10);
    DeviceAnswers answers;
    // Taken literally, 0.001 s would be a tenth of a millisecond on this clock, and the polls
    // would far exceed the limit checked at the end.
    answers.answer("POST /oauth2/device_authorize", tado_device_code("DC-1", R"(,"interval":0.001)"));
    // Pending answers keep the flow polling for as long as the test counts.
    answers.answer("POST /oauth2/token", json_reply(R"({"error":"authorization_pending"})", 400));
    CloudProxy cloud(answers.responder());
    RunningDriver driver("tado", Json{{"connection", {{"transport", "http"}}}, {"settings", kTadoSettings}});
    // Read before the start, so the measured time covers all of the polling and can't come out too
    // short.
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(driver.call("startDeviceAuth").ok);
    ASSERT_TRUE(cloud.service().wait_count("POST /oauth2/token", 3)) << describe(cloud.service().requests());
    // The count is read before the time. In the other order, a poll arriving between the two
    // readings would be counted without its time being included.
    auto polls = cloud.service().count("POST /oauth2/token");
    // Dividing two durations gives a whole number rounded down, so 370 ms are 3 periods.
    auto periods = (std::chrono::steady_clock::now() - began) / std::chrono::milliseconds(100);
    // Polls at 100, 200 and 300 ms give 3 against at least 3 periods and pass. Polls at 0, 100 and
    // 200 ms could give 3 against 2, so the first poll too has to wait out its interval. As only
    // an upper limit is checked, a slow machine adds periods and can't make the test fail.
    EXPECT_LE(polls, std::size_t(periods)) << "in " << periods << " periods";
}

}  // namespace
}  // namespace vorn::drivers_test
