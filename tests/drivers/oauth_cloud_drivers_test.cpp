// Cloud drivers with OAuth2 refresh tokens against their vendors' services (CloudProxy): the token
// grant each makes from the stored refresh token, a rotated refresh token used at the next renewal,
// the API requests of readings and actions, replies turned into states, a 401 renewed once, a
// refused grant, a 429 that pauses readings, and an outage.
#include <gtest/gtest.h>

#include <cstdint>

#include "tests/drivers/support/cloud_steps.hpp"

namespace vorn::drivers_test {
namespace {

class OauthCloudDrivers : public ::testing::TestWithParam<CloudRow> {};

TEST_P(OauthCloudDrivers, Converse) { run_cloud_row(GetParam()); }

DeviceReply no_content() { return text_reply(204, "", ""); }

DeviceReply rate_limited(const std::string& seconds) {
    DeviceReply reply = json_reply(R"({"error":"rate limited"})", 429);
    reply.headers = {{"Retry-After", seconds}};
    return reply;
}

const std::string kForm = "application/x-www-form-urlencoded";

// ---- netatmo

const std::string kNetatmo = "api.netatmo.com";
const Json kNetatmoSettings = {
    {"clientId", "nc-id"}, {"clientSecret", "nc-secret"}, {"refreshToken", "nt-refresh-1"}, {"moduleId", "02:00:00:aa:bb:cc"}};

std::string netatmo_stations(double outdoor) {
    Json module = {{"_id", "02:00:00:aa:bb:cc"}, {"dashboard_data", {{"Temperature", outdoor}, {"Humidity", 80}}}};
    Json device = {{"_id", "70:ee:50:00:00:01"}, {"dashboard_data", {{"Temperature", 21.3}, {"Humidity", 45}, {"CO2", 610}}},
                   {"modules", {module}}};
    return Json{{"body", {{"devices", {device}}}}, {"status", "ok"}}.dump();
}

// ---- home-connect

const std::string kHomeConnect = "api.home-connect.com";
const std::string kAppliance = "/api/homeappliances/BOSCH-SMV68-68A40E251CAD";
const Json kHomeConnectSettings = {
    {"clientId", "hc-id"}, {"clientSecret", "hc-secret"}, {"refreshToken", "hc-refresh"}, {"applianceId", "BOSCH-SMV68-68A40E251CAD"}};

std::string appliance_status(const std::string& operation) {
    return Json{{"data",
                 {{"status",
                   {{{"key", "BSH.Common.Status.DoorState"}, {"value", "BSH.Common.EnumType.DoorState.Closed"}},
                    {{"key", "BSH.Common.Status.OperationState"}, {"value", "BSH.Common.EnumType.OperationState." + operation}}}}}}}
        .dump();
}

// ---- nest

const std::string kGoogleOauth = "www.googleapis.com";
const std::string kSdm = "smartdevicemanagement.googleapis.com";
const std::string kNestDevice = "/v1/enterprises/proj-7/devices/AVPHwEu1";
const Json kNestSettings = {{"projectId", "proj-7"},
                            {"clientId", "ne-id"},
                            {"clientSecret", "ne-secret"},
                            {"refreshToken", "ne-refresh"},
                            {"deviceId", "AVPHwEu1"}};

std::string nest_device(double ambient) {
    return Json{{"name", "enterprises/proj-7/devices/AVPHwEu1"},
                {"type", "sdm.devices.types.THERMOSTAT"},
                {"traits",
                 {{"sdm.devices.traits.Temperature", {{"ambientTemperatureCelsius", ambient}}},
                  {"sdm.devices.traits.ThermostatMode", {{"mode", "HEAT"}, {"availableModes", {"HEAT", "OFF"}}}}}}}
        .dump();
}

// ---- spotify

const std::string kSpotifyAccounts = "accounts.spotify.com";
const std::string kSpotify = "api.spotify.com";
const Json kSpotifySettings = {{"clientId", "sp-id"}, {"clientSecret", "sp-secret"}, {"refreshToken", "sp-refresh"}};

std::string spotify_player(int volume) {
    return Json{{"is_playing", true},
                {"item", {{"name", "Blue in Green"}, {"artists", {{{"name", "Miles Davis"}}, {{"name", "Bill Evans"}}}}}},
                {"device", {{"name", "Kitchen"}, {"volume_percent", volume}}}}
        .dump();
}

// ---- resideo

const std::string kHoneywell = "api.honeywell.com";
const std::string kThermostat = "/v2/devices/thermostats/LCC-00D02DB89E33";
const std::string kThermostatTarget = kThermostat + "?apikey=rk-key&locationId=123456";
const Json kResideoSettings = {{"consumerKey", "rk-key"},
                               {"consumerSecret", "rk-secret"},
                               {"refreshToken", "rk-refresh"},
                               {"locationId", "123456"},
                               {"deviceId", "LCC-00D02DB89E33"}};

std::string resideo_thermostat(int heat) {
    return Json{{"deviceID", "LCC-00D02DB89E33"},
                {"indoorTemperature", 70},
                {"changeableValues", {{"mode", "Heat"}, {"heatSetpoint", heat}, {"coolSetpoint", 76}, {"heatCoolMode", "Heat"}}}}
        .dump();
}

// ---- tesla

const std::string kTeslaAuth = "auth.tesla.com";
const std::string kTesla = "owner-api.teslamotors.com";
const std::string kVehicle = "/api/1/vehicles/1492931337";
const Json kTeslaSettings = {{"refreshToken", "ts-refresh"}, {"vehicleId", "1492931337"}};
const Json kTeslaGrant = {
    {"grant_type", "refresh_token"}, {"client_id", "ownerapi"}, {"refresh_token", "ts-refresh"}, {"scope", "openid email offline_access"}};

// ---- simplisafe

const std::string kSimpliAuth = "auth.simplisafe.com";
const std::string kSimpli = "api.simplisafe.com";
const std::string kSimpliState = "/v1/ss3/subscriptions/987654/state";
const Json kSimpliSettings = {{"refreshToken", "ss-refresh"}, {"systemId", "987654"}};

Json simplisafe_grant(const std::string& refresh) {
    return Json{{"grant_type", "refresh_token"}, {"client_id", "69qES1fDvGB00lqFco5EPMKvuqux3jZ4"}, {"refresh_token", refresh}};
}

// ---- xbox

const std::string kLive = "login.live.com";
const std::string kXblUser = "user.auth.xboxlive.com";
const std::string kXsts = "xsts.auth.xboxlive.com";
const std::string kXccs = "xccs.xboxlive.com";
const std::string kPower = "/consoles/F4000ABCDEF12345/power";
const Json kXboxSettings = {
    {"clientId", "xb-id"}, {"clientSecret", "xb-secret"}, {"refreshToken", "xb-refresh"}, {"consoleId", "F4000ABCDEF12345"}};

// The three sign-in requests, from the Microsoft account grant of `refresh` to the XSTS token.
std::vector<CloudSent> xbox_sign_in(const std::string& refresh) {
    return {{.host = kLive, .request = "POST /oauth20_token.srf",
             .body = "grant_type=refresh_token&refresh_token=" + refresh +
                     "&client_id=xb-id&client_secret=xb-secret&scope=Xboxlive.signin+Xboxlive.offline_access",
             .headers = {{"content-type", kForm}}},
            {.host = kXblUser, .request = "POST /user/authenticate",
             .json = {{"RelyingParty", "http://auth.xboxlive.com"},
                      {"TokenType", "JWT"},
                      {"Properties", {{"AuthMethod", "RPS"}, {"SiteName", "user.auth.xboxlive.com"}, {"RpsTicket", "d=ms-access"}}}},
             .headers = {{"x-xbl-contract-version", "1"}}},
            {.host = kXsts, .request = "POST /xsts/authorize",
             .json = {{"RelyingParty", "http://xboxlive.com"},
                      {"TokenType", "JWT"},
                      {"Properties", {{"UserTokens", {"user-token"}}, {"SandboxId", "RETAIL"}}}},
             .headers = {{"x-xbl-contract-version", "1"}}}};
}

const CloudAnswers kXboxSignIn = {
    {"POST /oauth20_token.srf", json_reply(R"({"access_token":"ms-access","refresh_token":"xb-refresh-2","expires_in":3600})")},
    {"POST /user/authenticate", json_reply(R"({"Token":"user-token","DisplayClaims":{"xui":[{"uhs":"1234"}]}})")},
    {"POST /xsts/authorize", json_reply(R"({"Token":"xsts-token","DisplayClaims":{"xui":[{"uhs":"5678"}]}})")},
    {"POST " + kPower, json_reply(R"({"status":{"errorCode":"OK"}})")}};

std::vector<CloudSent> concat(std::vector<CloudSent> a, const std::vector<CloudSent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A read whose answer is held back is under way when a command runs: `start` ends with that read
// sent. It began before the command, so once it ends one more read follows and shows `shows`.
CloudRow command_during_a_slow_read(std::string name, std::string driver, Json settings, CloudStep start, CloudSent read,
                                    std::string action, Json params, CloudAnswers answers, std::vector<CloudSent> command,
                                    DeviceReply reply, ExpectedState shows) {
    const std::uint64_t idle_timers = 1;  // the poll
    answers.emplace_back(read.request, std::move(reply));
    CloudStep step{.answers = std::move(answers), .action = std::move(action), .params = std::move(params),
                   .sent = command, .states = {std::move(shows)},
                   .release = HeldRelease{.after = command.size(), .timers = idle_timers + 1}};
    step.sent.push_back(std::move(read));
    return CloudRow{std::move(name), std::move(driver), std::move(settings), {std::move(start), std::move(step)}};
}

INSTANTIATE_TEST_SUITE_P(
    Catalogue, OauthCloudDrivers,
    ::testing::Values(
        // ---- netatmo: the module's readings; the refresh token Netatmo rotated is the one spent next
        CloudRow{"netatmo_reads_its_module_and_renews_with_the_rotated_token", "netatmo", kNetatmoSettings,
                 {CloudStep{.answers = {{"POST /oauth2/token", json_reply(R"({"access_token":"nt-access-1","refresh_token":"nt-refresh-2","expires_in":10800})")},
                                        {"GET /api/getstationsdata", json_reply(netatmo_stations(4.5))}},
                            .sent = {{.host = kNetatmo, .request = "POST /oauth2/token",
                                      .body = "grant_type=refresh_token&refresh_token=nt-refresh-1&client_id=nc-id&client_secret=nc-secret",
                                      .headers = {{"content-type", kForm}}},
                                     {.host = kNetatmo, .request = "GET /api/getstationsdata", .headers = {{"authorization", "Bearer nt-access-1"}}}},
                            .states = {{"sensor.temperature", {}, 4.5}, {"sensor.humidity", {}, 80}}},
                  CloudStep{.answers = {{"POST /oauth2/token", json_reply(R"({"access_token":"nt-access-2"})")},
                                        {"GET /api/getstationsdata", json_reply(netatmo_stations(5.5))}},
                            .once = {{"GET /api/getstationsdata", json_reply(R"({"error":{"code":3,"message":"Access token expired"}})", 401)}},
                            .action = "refresh",
                            .sent = {{.host = kNetatmo, .request = "GET /api/getstationsdata", .headers = {{"authorization", "Bearer nt-access-1"}}},
                                     {.host = kNetatmo, .request = "POST /oauth2/token",
                                      .body = "grant_type=refresh_token&refresh_token=nt-refresh-2&client_id=nc-id&client_secret=nc-secret"},
                                     {.host = kNetatmo, .request = "GET /api/getstationsdata", .headers = {{"authorization", "Bearer nt-access-2"}}}},
                            .states = {{"sensor.temperature", {}, 5.5}},
                            .absent = {"sensor.co2"}}}},
        CloudRow{"netatmo_refused_grant_is_logged_and_nothing_is_read", "netatmo", kNetatmoSettings,
                 {CloudStep{.answers = {{"POST /oauth2/token", json_reply(R"({"error":"invalid_grant"})", 400)}},
                            .sent = {{.host = kNetatmo, .request = "POST /oauth2/token"}},
                            .log = "Token refresh failed: invalid_grant",
                            .absent = {"sensor.temperature"}}}},
        CloudRow{"netatmo_outage_is_a_failed_refresh", "netatmo", kNetatmoSettings,
                 {CloudStep{.log = "Refresh failed: fetch failed"}}, 1.0, true},
        CloudRow{"netatmo_without_refresh_token_asks_nothing", "netatmo", Json{{"clientId", "nc-id"}},
                 {CloudStep{.action = "refresh", .never_logged = "Token refresh failed"}}},

        // ---- home-connect: power on, then the status read again; a 429 pauses readings
        CloudRow{"home_connect_turns_on_and_reads_the_status", "home-connect", kHomeConnectSettings,
                 {CloudStep{.answers = {{"POST /security/oauth/token", json_reply(R"({"access_token":"hc-access","refresh_token":"hc-refresh-2"})")},
                                        {"GET " + kAppliance + "/status", json_reply(appliance_status("Ready"))}},
                            .sent = {{.host = kHomeConnect, .request = "POST /security/oauth/token",
                                      .body = "grant_type=refresh_token&refresh_token=hc-refresh&client_id=hc-id&client_secret=hc-secret"},
                                     {.host = kHomeConnect, .request = "GET " + kAppliance + "/status",
                                      .headers = {{"authorization", "Bearer hc-access"}, {"accept", "application/vnd.bsh.sdk.v1+json"}}}},
                            .states = {{"appliance.powerState", {}, "BSH.Common.EnumType.OperationState.Ready"},
                                       {"appliance.doorState", {}, "BSH.Common.EnumType.DoorState.Closed"}}},
                  CloudStep{.answers = {{"PUT " + kAppliance + "/settings/BSH.Common.Setting.PowerState", no_content()},
                                        {"GET " + kAppliance + "/status", json_reply(appliance_status("Run"))}},
                            .action = "turnOn",
                            .sent = {{.host = kHomeConnect, .request = "PUT " + kAppliance + "/settings/BSH.Common.Setting.PowerState",
                                      .json = {{"data", {{"key", "BSH.Common.Setting.PowerState"}, {"value", "BSH.Common.EnumType.PowerState.On"}}}},
                                      .headers = {{"content-type", "application/vnd.bsh.sdk.v1+json"}}},
                                     {.host = kHomeConnect, .request = "GET " + kAppliance + "/status"}},
                            .states = {{"appliance.powerState", {}, "BSH.Common.EnumType.OperationState.Run"}}},
                  CloudStep{.once = {{"PUT " + kAppliance + "/programs/active", rate_limited("3600")}},
                            .action = "startProgram",
                            .params = {{"programKey", "Dishcare.Dishwasher.Program.Eco50"}},
                            .sent = {{.host = kHomeConnect, .request = "PUT " + kAppliance + "/programs/active",
                                      .json = {{"data", {{"key", "Dishcare.Dishwasher.Program.Eco50"}}}}}},
                            .log = "startProgram failed: HTTP 429"},
                  // paused for the hour the service asked: a reading asks nothing
                  CloudStep{.action = "refresh", .log = "readings pause for 3600 s"}}},
        CloudRow{"home_connect_discovers_appliances", "home-connect",
                 Json{{"clientId", "hc-id"}, {"clientSecret", "hc-secret"}, {"refreshToken", "hc-refresh"}},
                 {CloudStep{.answers = {{"POST /security/oauth/token", json_reply(R"({"access_token":"hc-access"})")},
                                        {"GET /api/homeappliances",
                                         json_reply(R"({"data":{"homeappliances":[{"haId":"SIEMENS-HCS02DWH1-6F2FC400C1EA","name":"Dishwasher","type":"Dishwasher","brand":"Siemens","connected":true}]}})")}},
                            .action = "discoverAppliances",
                            .sent = {{.host = kHomeConnect, .request = "POST /security/oauth/token"}, {.host = kHomeConnect, .request = "GET /api/homeappliances"}},
                            .states = {{"discovery.appliances", {},
                                        R"([{"id":"SIEMENS-HCS02DWH1-6F2FC400C1EA","name":"Dishwasher","type":"Dishwasher"}])"}}}}},

        // ---- nest: a command then a reading; a 401 after a renewal gives up after one repeat
        CloudRow{"nest_sets_heat_then_gives_up_after_a_second_401", "nest", kNestSettings,
                 {CloudStep{.answers = {{"POST /oauth2/v4/token", json_reply(R"({"access_token":"ya29.first","expires_in":3599})")},
                                        {"GET " + kNestDevice, json_reply(nest_device(20.5))}},
                            .sent = {{.host = kGoogleOauth, .request = "POST /oauth2/v4/token",
                                      .body = "grant_type=refresh_token&refresh_token=ne-refresh&client_id=ne-id&client_secret=ne-secret"},
                                     {.host = kSdm, .request = "GET " + kNestDevice, .headers = {{"authorization", "Bearer ya29.first"}}}},
                            .states = {{"climate.currentTemp", {}, 20.5}, {"climate.mode", {}, "HEAT"}}},
                  CloudStep{.answers = {{"POST " + kNestDevice + ":executeCommand", json_reply("{}")},
                                        {"GET " + kNestDevice, json_reply(nest_device(20.7))}},
                            .action = "setHeatSetpoint",
                            .params = {{"value", 21.5}},
                            .sent = {{.host = kSdm, .request = "POST " + kNestDevice + ":executeCommand",
                                      .json = {{"command", "sdm.devices.commands.ThermostatTemperatureSetpoint.SetHeat"},
                                               {"params", {{"heatCelsius", 21.5}}}}},
                                     {.host = kSdm, .request = "GET " + kNestDevice}},
                            .states = {{"climate.currentTemp", {}, 20.7}}},
                  CloudStep{.answers = {{"GET " + kNestDevice, json_reply(R"({"error":{"code":401}})", 401)},
                                        {"POST /oauth2/v4/token", json_reply(R"({"access_token":"ya29.second"})")}},
                            .action = "refresh",
                            .sent = {{.host = kSdm, .request = "GET " + kNestDevice, .headers = {{"authorization", "Bearer ya29.first"}}},
                                     {.host = kGoogleOauth, .request = "POST /oauth2/v4/token"},
                                     {.host = kSdm, .request = "GET " + kNestDevice, .headers = {{"authorization", "Bearer ya29.second"}}}},
                            .log = "Refresh failed: HTTP 401"},
                  CloudStep{.once = {{"POST " + kNestDevice + ":executeCommand", json_reply(R"({"error":{"code":400}})", 400)}},
                            .action = "setMode",
                            .params = {{"mode", "COOL"}},
                            .sent = {{.host = kSdm, .request = "POST " + kNestDevice + ":executeCommand",
                                      .json = {{"command", "sdm.devices.commands.ThermostatMode.SetMode"}, {"params", {{"mode", "COOL"}}}}}},
                            .log = "sdm.devices.commands.ThermostatMode.SetMode failed: HTTP 400"}}},
        CloudRow{"nest_discovers_devices_by_the_last_part_of_their_names", "nest",
                 Json{{"projectId", "proj-7"}, {"clientId", "ne-id"}, {"clientSecret", "ne-secret"}, {"refreshToken", "ne-refresh"}},
                 {CloudStep{.answers = {{"POST /oauth2/v4/token", json_reply(R"({"access_token":"ya29.first"})")},
                                        {"GET /v1/enterprises/proj-7/devices",
                                         json_reply(R"({"devices":[{"name":"enterprises/proj-7/devices/AVPHwEu1","type":"sdm.devices.types.THERMOSTAT"}]})")}},
                            .action = "discoverDevices",
                            .sent = {{.host = kGoogleOauth, .request = "POST /oauth2/v4/token"}, {.host = kSdm, .request = "GET /v1/enterprises/proj-7/devices"}},
                            .states = {{"discovery.devices", {}, R"([{"id":"AVPHwEu1","type":"sdm.devices.types.THERMOSTAT"}])"}}}}},

        // ---- spotify: Basic client credentials, the player read, a volume rounded, nothing playing
        CloudRow{"spotify_reads_the_player_and_sets_a_rounded_volume", "spotify", kSpotifySettings,
                 {CloudStep{.answers = {{"POST /api/token", json_reply(R"({"access_token":"BQ-access","token_type":"Bearer"})")},
                                        {"GET /v1/me/player", json_reply(spotify_player(40))}},
                            .sent = {{.host = kSpotifyAccounts, .request = "POST /api/token", .body = "grant_type=refresh_token&refresh_token=sp-refresh",
                                      .headers = {{"authorization", "Basic c3AtaWQ6c3Atc2VjcmV0"}, {"content-type", kForm}}},
                                     {.host = kSpotify, .request = "GET /v1/me/player", .headers = {{"authorization", "Bearer BQ-access"}}}},
                            .states = {{"playback.isPlaying", {}, true},
                                       {"playback.trackName", {}, "Blue in Green"},
                                       {"playback.artistName", {}, "Miles Davis, Bill Evans"},
                                       {"playback.volume", {}, 40}}},
                  CloudStep{.answers = {{"PUT /v1/me/player/volume", no_content()}, {"GET /v1/me/player", json_reply(spotify_player(34))}},
                            .action = "setVolume",
                            .params = {{"value", 33.6}},
                            .sent = {{.host = kSpotify, .request = "PUT /v1/me/player/volume", .target = "/v1/me/player/volume?volume_percent=34"},
                                     {.host = kSpotify, .request = "GET /v1/me/player"}},
                            .states = {{"playback.volume", {}, 34}}},
                  CloudStep{.answers = {{"GET /v1/me/player", no_content()}},
                            .action = "refresh",
                            .sent = {{.host = kSpotify, .request = "GET /v1/me/player"}},
                            .states = {{"playback.isPlaying", {}, false}}}}},
        CloudRow{"spotify_play_refused_is_the_actions_error", "spotify", kSpotifySettings,
                 {CloudStep{.answers = {{"POST /api/token", json_reply(R"({"access_token":"BQ-access"})")}, {"GET /v1/me/player", no_content()}},
                            .sent = {{.host = kSpotifyAccounts, .request = "POST /api/token"}, {.host = kSpotify, .request = "GET /v1/me/player"}},
                            .states = {{"playback.isPlaying", {}, false}}},
                  CloudStep{.answers = {{"PUT /v1/me/player/play",
                                         json_reply(R"({"error":{"status":404,"message":"Player command failed: No active device found","reason":"NO_ACTIVE_DEVICE"}})", 404)}},
                            .action = "play",
                            .error = "HTTP 404",
                            .sent = {{.host = kSpotify, .request = "PUT /v1/me/player/play"}}}}},
        CloudRow{"spotify_429_pauses_readings_for_its_retry_after", "spotify", kSpotifySettings,
                 {CloudStep{.answers = {{"POST /api/token", json_reply(R"({"access_token":"BQ-access"})")},
                                        {"GET /v1/me/player", rate_limited("120")}},
                            .sent = {{.host = kSpotifyAccounts, .request = "POST /api/token"}, {.host = kSpotify, .request = "GET /v1/me/player"}},
                            .log = "Refresh failed: HTTP 429"},
                  CloudStep{.action = "refresh", .log = "readings pause for 120 s"}}},

        // ---- resideo: a setpoint posts the other changeable values as read
        CloudRow{"resideo_heat_setpoint_keeps_mode_and_cool_setpoint", "resideo", kResideoSettings,
                 {CloudStep{.answers = {{"POST /oauth2/token", json_reply(R"({"access_token":"rs-access","refresh_token":"rk-refresh-2"})")},
                                        {"GET " + kThermostat, json_reply(resideo_thermostat(66))}},
                            .sent = {{.host = kHoneywell, .request = "POST /oauth2/token", .body = "grant_type=refresh_token&refresh_token=rk-refresh",
                                      .headers = {{"authorization", "Basic cmsta2V5OnJrLXNlY3JldA=="}, {"content-type", kForm}}},
                                     {.host = kHoneywell, .request = "GET " + kThermostat, .target = kThermostatTarget,
                                      .headers = {{"authorization", "Bearer rs-access"}}}},
                            .states = {{"climate.currentTemp", {}, 70},
                                       {"climate.mode", {}, "Heat"},
                                       {"climate.heatSetpoint", {}, 66},
                                       {"climate.coolSetpoint", {}, 76}}},
                  CloudStep{.answers = {{"POST " + kThermostat, text_reply(200, "", "")}, {"GET " + kThermostat, json_reply(resideo_thermostat(68))}},
                            .action = "setHeatSetpoint",
                            .params = {{"value", 68}},
                            .sent = {{.host = kHoneywell, .request = "GET " + kThermostat},
                                     {.host = kHoneywell, .request = "POST " + kThermostat, .target = kThermostatTarget,
                                      .json = {{"mode", "Heat"}, {"heatSetpoint", 68}, {"coolSetpoint", 76}, {"thermostatSetpointStatus", "TemporaryHold"}},
                                      .headers = {{"content-type", "application/json"}}},
                                     {.host = kHoneywell, .request = "GET " + kThermostat}},
                            .states = {{"climate.heatSetpoint", {}, 68}}}}},
        CloudRow{"resideo_expired_refresh_token_sends_no_command", "resideo", kResideoSettings,
                 {CloudStep{.answers = {{"POST /oauth2/token", json_reply(R"({"error":"invalid_grant"})", 400)}},
                            .sent = {{.host = kHoneywell, .request = "POST /oauth2/token"}},
                            .log = "Token refresh failed: invalid_grant"},
                  CloudStep{.action = "setMode", .params = {{"mode", "Cool"}}, .sent = {{.host = kHoneywell, .request = "POST /oauth2/token"}}}}},

        // ---- tesla: nothing at connect; the charge limit kept within 50-100; wake gives up after ten
        CloudRow{"tesla_reads_on_demand_and_clamps_the_charge_limit", "tesla", kTeslaSettings,
                 {CloudStep{},
                  CloudStep{.answers = {{"POST /oauth2/v3/token", json_reply(R"({"access_token":"eyJ-access","refresh_token":"ts-refresh-2"})")},
                                        {"GET " + kVehicle + "/vehicle_data",
                                         json_reply(R"({"response":{"vehicle_state":{"locked":1},"charge_state":{"battery_level":81,"charging_state":"Charging"}}})")}},
                            .action = "refresh",
                            .sent = {{.host = kTeslaAuth, .request = "POST /oauth2/v3/token", .json = kTeslaGrant, .headers = {{"content-type", "application/json"}}},
                                     {.host = kTesla, .request = "GET " + kVehicle + "/vehicle_data", .headers = {{"authorization", "Bearer eyJ-access"}}}},
                            .states = {{"vehicle.locked", {}, true}, {"vehicle.batteryLevel", {}, 81}, {"vehicle.chargingState", {}, "Charging"}}},
                  CloudStep{.answers = {{"POST " + kVehicle + "/command/set_charge_limit", json_reply(R"({"response":{"result":true}})")}},
                            .action = "setChargeLimit",
                            .params = {{"value", 30}},
                            .sent = {{.host = kTesla, .request = "POST " + kVehicle + "/command/set_charge_limit", .json = {{"percent", 50}}}}},
                  CloudStep{.action = "setChargeLimit",
                            .params = {{"value", 120}},
                            .sent = {{.host = kTesla, .request = "POST " + kVehicle + "/command/set_charge_limit", .json = {{"percent", 100}}}}}}},
        CloudRow{"tesla_wake_gives_up_after_ten_attempts", "tesla", kTeslaSettings,
                 {CloudStep{.answers = {{"POST /oauth2/v3/token", json_reply(R"({"access_token":"eyJ-access"})")},
                                        {"POST " + kVehicle + "/wake_up", json_reply(R"({"response":{"state":"asleep"}})")}},
                            .action = "wake",
                            .sent = {{.host = kTeslaAuth, .request = "POST /oauth2/v3/token"},
                                     {.host = kTesla, .request = "POST " + kVehicle + "/wake_up"}, {.host = kTesla, .request = "POST " + kVehicle + "/wake_up"},
                                     {.host = kTesla, .request = "POST " + kVehicle + "/wake_up"}, {.host = kTesla, .request = "POST " + kVehicle + "/wake_up"},
                                     {.host = kTesla, .request = "POST " + kVehicle + "/wake_up"}, {.host = kTesla, .request = "POST " + kVehicle + "/wake_up"},
                                     {.host = kTesla, .request = "POST " + kVehicle + "/wake_up"}, {.host = kTesla, .request = "POST " + kVehicle + "/wake_up"},
                                     {.host = kTesla, .request = "POST " + kVehicle + "/wake_up"}, {.host = kTesla, .request = "POST " + kVehicle + "/wake_up"}},
                            .log = "Vehicle did not wake within the retry window"}},
                 10.0},

        // ---- simplisafe: discovery through authCheck, arming, and the rotated refresh token
        CloudRow{"simplisafe_discovers_arms_and_renews_with_the_rotated_token", "simplisafe", kSimpliSettings,
                 {CloudStep{},
                  CloudStep{.answers = {{"POST /oauth/token", json_reply(R"({"access_token":"ss-access-1","refresh_token":"ss-refresh-2"})")},
                                        {"GET /v1/api/authCheck", json_reply(R"({"userId":1234567,"isValid":true})")},
                                        {"GET /v1/users/1234567/subscriptions",
                                         json_reply(R"({"subscriptions":[{"sid":987654,"location":{"system":{"serial":"ABC123","version":3}}}]})")}},
                            .action = "discoverSystems",
                            .sent = {{.host = kSimpliAuth, .request = "POST /oauth/token", .json = simplisafe_grant("ss-refresh")},
                                     {.host = kSimpli, .request = "GET /v1/api/authCheck", .headers = {{"authorization", "Bearer ss-access-1"}}},
                                     {.host = kSimpli, .request = "GET /v1/users/1234567/subscriptions", .target = "/v1/users/1234567/subscriptions?activeOnly=true"}},
                            .states = {{"discovery.systems", {}, R"([{"id":987654,"name":"ABC123"}])"}}},
                  CloudStep{.answers = {{"POST " + kSimpliState + "/away", json_reply(R"({"success":true,"state":"AWAY"})")},
                                        {"GET " + kSimpliState, json_reply(R"({"state":"AWAY"})")}},
                            .action = "armAway",
                            .sent = {{.host = kSimpli, .request = "POST " + kSimpliState + "/away"}, {.host = kSimpli, .request = "GET " + kSimpliState}},
                            .states = {{"system.state", {}, "AWAY"}}},
                  CloudStep{.answers = {{"POST /oauth/token", json_reply(R"({"access_token":"ss-access-2"})")},
                                        {"GET " + kSimpliState, json_reply(R"({"state":"OFF"})")}},
                            .once = {{"GET " + kSimpliState, json_reply(R"({"error":"unauthorized"})", 401)}},
                            .action = "refresh",
                            .sent = {{.host = kSimpli, .request = "GET " + kSimpliState},
                                     {.host = kSimpliAuth, .request = "POST /oauth/token", .json = simplisafe_grant("ss-refresh-2")},
                                     {.host = kSimpli, .request = "GET " + kSimpliState, .headers = {{"authorization", "Bearer ss-access-2"}}}},
                            .states = {{"system.state", {}, "OFF"}}}}},

        // ---- xbox: three-step sign-in, kept for later calls, and done again when the token expires
        CloudRow{"xbox_signs_in_in_three_steps_and_again_after_a_401", "xbox", kXboxSettings,
                 {CloudStep{},
                  CloudStep{.answers = kXboxSignIn,
                            .action = "turnOn",
                            .sent = concat(xbox_sign_in("xb-refresh"),
                                           {{.host = kXccs, .request = "POST " + kPower, .json = {{"intent", "PowerOn"}},
                                             .headers = {{"authorization", "XBL3.0 x=5678;xsts-token"}, {"x-xbl-contract-version", "4"}}}})},
                  CloudStep{.answers = {{"GET /lists/devices", json_reply(R"({"status":{"errorCode":"OK"},"result":[{"id":"F4000ABCDEF12345","name":"Living room","powerState":"On"}]})")}},
                            .action = "discoverConsoles",
                            .sent = {{.host = kXccs, .request = "GET /lists/devices", .headers = {{"authorization", "XBL3.0 x=5678;xsts-token"}}}},
                            .states = {{"discovery.consoles", {}, R"([{"id":"F4000ABCDEF12345","name":"Living room"}])"}}},
                  CloudStep{.once = {{"POST " + kPower, json_reply("{}", 401)}},
                            .action = "turnOff",
                            .sent = concat(concat({{.host = kXccs, .request = "POST " + kPower}}, xbox_sign_in("xb-refresh-2")),
                                           {{.host = kXccs, .request = "POST " + kPower, .json = {{"intent", "PowerOff"}}}})}}},
        CloudRow{"xbox_refused_user_auth_is_logged", "xbox", kXboxSettings,
                 {CloudStep{.answers = {kXboxSignIn[0], {"POST /user/authenticate", json_reply("{}", 400)}},
                            .action = "discoverConsoles",
                            .sent = {{.host = kLive, .request = "POST /oauth20_token.srf"}, {.host = kXblUser, .request = "POST /user/authenticate"}},
                            .log = "Xbox Live user auth failed: HTTP 400"}}},

        // ---- a command while a slow read is under way: one more read shows the command's result
        command_during_a_slow_read(
            "home_connect_a_command_during_a_slow_read_reads_once_more", "home-connect", kHomeConnectSettings,
            CloudStep{.answers = {{"POST /security/oauth/token", json_reply(R"({"access_token":"hc-access"})")}},
                      .once = {{"GET " + kAppliance + "/status", later(json_reply(appliance_status("Ready")))}},
                      .sent = {{.host = kHomeConnect, .request = "POST /security/oauth/token"},
                               {.host = kHomeConnect, .request = "GET " + kAppliance + "/status"}}},
            {.host = kHomeConnect, .request = "GET " + kAppliance + "/status"}, "turnOn", Json::object(),
            {{"PUT " + kAppliance + "/settings/BSH.Common.Setting.PowerState", no_content()}},
            {{.host = kHomeConnect, .request = "PUT " + kAppliance + "/settings/BSH.Common.Setting.PowerState"}},
            json_reply(appliance_status("Run")), {"appliance.powerState", {}, "BSH.Common.EnumType.OperationState.Run"}),
        command_during_a_slow_read(
            "nest_a_command_during_a_slow_read_reads_once_more", "nest", kNestSettings,
            CloudStep{.answers = {{"POST /oauth2/v4/token", json_reply(R"({"access_token":"ya29.first"})")}},
                      .once = {{"GET " + kNestDevice, later(json_reply(nest_device(20.5)))}},
                      .sent = {{.host = kGoogleOauth, .request = "POST /oauth2/v4/token"}, {.host = kSdm, .request = "GET " + kNestDevice}}},
            {.host = kSdm, .request = "GET " + kNestDevice}, "setHeatSetpoint", {{"value", 21.5}},
            {{"POST " + kNestDevice + ":executeCommand", json_reply("{}")}},
            {{.host = kSdm, .request = "POST " + kNestDevice + ":executeCommand"}}, json_reply(nest_device(20.7)),
            {"climate.currentTemp", {}, 20.7}),
        command_during_a_slow_read(
            "spotify_a_command_during_a_slow_read_reads_once_more", "spotify", kSpotifySettings,
            CloudStep{.answers = {{"POST /api/token", json_reply(R"({"access_token":"BQ-access"})")}},
                      .once = {{"GET /v1/me/player", later(json_reply(spotify_player(40)))}},
                      .sent = {{.host = kSpotifyAccounts, .request = "POST /api/token"}, {.host = kSpotify, .request = "GET /v1/me/player"}}},
            {.host = kSpotify, .request = "GET /v1/me/player"}, "setVolume", {{"value", 34}},
            {{"PUT /v1/me/player/volume", no_content()}}, {{.host = kSpotify, .request = "PUT /v1/me/player/volume"}},
            json_reply(spotify_player(34)), {"playback.volume", {}, 34}),
        command_during_a_slow_read(
            "resideo_a_command_during_a_slow_read_reads_once_more", "resideo", kResideoSettings,
            CloudStep{.answers = {{"POST /oauth2/token", json_reply(R"({"access_token":"rs-access"})")}},
                      .once = {{"GET " + kThermostat, later(json_reply(resideo_thermostat(66)))}},
                      .sent = {{.host = kHoneywell, .request = "POST /oauth2/token"}, {.host = kHoneywell, .request = "GET " + kThermostat}}},
            {.host = kHoneywell, .request = "GET " + kThermostat}, "setHeatSetpoint", {{"value", 68}},
            {{"POST " + kThermostat, text_reply(200, "", "")}},
            {{.host = kHoneywell, .request = "GET " + kThermostat}, {.host = kHoneywell, .request = "POST " + kThermostat}},
            json_reply(resideo_thermostat(68)), {"climate.heatSetpoint", {}, 68}),
        command_during_a_slow_read(
            "tesla_a_command_during_a_slow_read_reads_once_more", "tesla", kTeslaSettings,
            CloudStep{.answers = {{"POST /oauth2/v3/token", json_reply(R"({"access_token":"eyJ-access"})")}},
                      .once = {{"GET " + kVehicle + "/vehicle_data", later(json_reply(R"({"response":{"vehicle_state":{"locked":0}}})"))}},
                      .action = "refresh",
                      .sent = {{.host = kTeslaAuth, .request = "POST /oauth2/v3/token"},
                               {.host = kTesla, .request = "GET " + kVehicle + "/vehicle_data"}}},
            {.host = kTesla, .request = "GET " + kVehicle + "/vehicle_data"}, "lock", Json::object(),
            {{"POST " + kVehicle + "/command/door_lock", json_reply(R"({"response":{"result":true}})")}},
            {{.host = kTesla, .request = "POST " + kVehicle + "/command/door_lock"}},
            json_reply(R"({"response":{"vehicle_state":{"locked":1}}})"), {"vehicle.locked", {}, true}),
        command_during_a_slow_read(
            "simplisafe_a_command_during_a_slow_read_reads_once_more", "simplisafe", kSimpliSettings,
            CloudStep{.answers = {{"POST /oauth/token", json_reply(R"({"access_token":"ss-access-1"})")}},
                      .once = {{"GET " + kSimpliState, later(json_reply(R"({"state":"OFF"})"))}},
                      .action = "refresh",
                      .sent = {{.host = kSimpliAuth, .request = "POST /oauth/token"}, {.host = kSimpli, .request = "GET " + kSimpliState}}},
            {.host = kSimpli, .request = "GET " + kSimpliState}, "armAway", Json::object(),
            {{"POST " + kSimpliState + "/away", json_reply(R"({"success":true,"state":"AWAY"})")}},
            {{.host = kSimpli, .request = "POST " + kSimpliState + "/away"}}, json_reply(R"({"state":"AWAY"})"),
            {"system.state", {}, "AWAY"})),
    [](const ::testing::TestParamInfo<CloudRow>& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::drivers_test
