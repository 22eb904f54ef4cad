// The cloud drivers that sign in with the account owner's user name and password, against fake
// vendor services reached through a loopback CONNECT proxy under the vendors' host names: Abode,
// Flo by Moen, MyQ, Neato, Emporia Vue, Genie Aladdin Connect and Flume.
#include <gtest/gtest.h>

#include <regex>

#include "tests/drivers/support/login_cloud_rows.hpp"

namespace vorn::drivers_test {
namespace {

DeviceReply account_status(unsigned code, std::string body = "{}") { return text_reply(code, std::move(body), "application/json"); }

// ---- abode

const std::string kAbodePassword = "Zq-abode-pass";
const std::string kAbodeToken = "tok-abode-5531";
const Json kAbodeSettings = {{"email", "me@example.com"}, {"password", kAbodePassword}};
const std::string kAbodeLogin = R"({"id": "me@example.com", "password": "Zq-abode-pass"})";

std::vector<LoginCloudRow> abode_rows() {
    return {
        {.name = "abode: disarm after the login PUTs the mode standby, then reads the panel",
         .driver = "abode",
         .settings = kAbodeSettings,
         .replies = {{"POST my.goabode.com/api/auth2/login", {json_reply(R"({"token": "tok-abode-5531", "user": {}})")}},
                     {"PUT my.goabode.com/api/v1/panel", {json_reply("{}")}},
                     {"GET my.goabode.com/api/v1/panel", {json_reply(R"({"mode": {"area_1": "standby", "area_2": "away"}})")}}},
         .actions = {"login", "disarm"},
         .requests = {{"POST https://my.goabode.com/api/auth2/login", kAbodeLogin},
                      {"PUT https://my.goabode.com/api/v1/panel", R"({"area": "1", "mode": "standby"})", {{"abode_session", kAbodeToken}}},
                      {"GET https://my.goabode.com/api/v1/panel", std::nullopt, {{"abode_session", kAbodeToken}}}},
         .states = {{"panel.mode", std::nullopt, "standby"}},
         .logs = {"Logged in"},
         .secrets = {kAbodePassword, kAbodeToken}},
        {.name = "abode: a refused login is logged with the reply and leaves arming undone",
         .driver = "abode",
         .settings = kAbodeSettings,
         .replies = {{"POST my.goabode.com/api/auth2/login",
                      {account_status(401, R"({"code": 401, "message": "Invalid e-mail or password", "echo": "Zq-abode-pass"})")}}},
         .actions = {"login", "armAway", "refresh"},
         .requests = {{"POST https://my.goabode.com/api/auth2/login", kAbodeLogin}},
         .logs = {"Login failed: {", "Invalid e-mail or password", "Not logged in - run login first"},
         .absent = {"panel.mode"},
         .secrets = {kAbodePassword}},
        {.name = "abode: an armAway the panel refuses is logged under its mode",
         .driver = "abode",
         .settings = kAbodeSettings,
         .replies = {{"POST my.goabode.com/api/auth2/login", {json_reply(R"({"token": "tok-abode-5531"})")}},
                     {"PUT my.goabode.com/api/v1/panel", {account_status(403)}}},
         .actions = {"login", "armAway"},
         .requests = {{"POST https://my.goabode.com/api/auth2/login", kAbodeLogin},
                      {"PUT https://my.goabode.com/api/v1/panel", R"({"area": "1", "mode": "away"})"}},
         .logs = {"away failed: HTTP 403"},
         .secrets = {kAbodeToken}},
    };
}

// ---- moen-flo

const std::string kFloPassword = "Zq-flo-pass";
const std::string kFloToken = "tok-flo-8812";
const Json kFloSettings = {{"email", "me@example.com"}, {"password", kFloPassword}, {"deviceId", "valve-1"}};

std::vector<LoginCloudRow> moen_flo_rows() {
    return {
        {.name = "moen-flo: openValve POSTs the target on the version-2 API, then reads lastKnown",
         .driver = "moen-flo",
         .settings = kFloSettings,
         .replies = {{"POST api-gw.meetflo.com/api/v1/users/auth", {json_reply(R"({"token": "tok-flo-8812", "tokenExpiration": 86400})")}},
                     {"POST api-gw.meetflo.com/api/v2/devices/valve-1", {json_reply("{}")}},
                     {"GET api-gw.meetflo.com/api/v2/devices/valve-1", {json_reply(R"({"valve": {"target": "open", "lastKnown": "open"}})")}}},
         .actions = {"login", "openValve"},
         .requests = {{"POST https://api-gw.meetflo.com/api/v1/users/auth", R"({"username": "me@example.com", "password": "Zq-flo-pass"})"},
                      {"POST https://api-gw.meetflo.com/api/v2/devices/valve-1", R"({"valve": {"target": "open"}})", {{"authorization", kFloToken}}},
                      {"GET https://api-gw.meetflo.com/api/v2/devices/valve-1", std::nullopt, {{"authorization", kFloToken}}}},
         .states = {{"valve.open", std::nullopt, true}},
         .logs = {"Logged in"},
         .secrets = {kFloPassword, kFloToken}},
        {.name = "moen-flo: closeValve sends closed; a valve still closing reads not open",
         .driver = "moen-flo",
         .settings = kFloSettings,
         .replies = {{"POST api-gw.meetflo.com/api/v1/users/auth", {json_reply(R"({"token": "tok-flo-8812"})")}},
                     {"POST api-gw.meetflo.com/api/v2/devices/valve-1", {json_reply("{}")}},
                     {"GET api-gw.meetflo.com/api/v2/devices/valve-1", {json_reply(R"({"valve": {"lastKnown": "inTransition"}})")}}},
         .actions = {"login", "closeValve"},
         .requests = {{"POST https://api-gw.meetflo.com/api/v1/users/auth"},
                      {"POST https://api-gw.meetflo.com/api/v2/devices/valve-1", R"({"valve": {"target": "closed"}})"},
                      {"GET https://api-gw.meetflo.com/api/v2/devices/valve-1"}},
         .states = {{"valve.open", std::nullopt, false}}},
        {.name = "moen-flo: a reply without a token is a failed login; valve actions ask for one",
         .driver = "moen-flo",
         .settings = kFloSettings,
         .replies = {{"POST api-gw.meetflo.com/api/v1/users/auth", {account_status(400, R"({"error": true, "message": "Invalid username or password"})")}}},
         .actions = {"login", "openValve"},
         .requests = {{"POST https://api-gw.meetflo.com/api/v1/users/auth"}},
         .logs = {"Login failed: {", "Not logged in - run login first"},
         .absent = {"valve.open"},
         .secrets = {kFloPassword}},
    };
}

// ---- myq

const std::string kMyqPassword = "Zq-myq-pass";
const std::string kMyqToken = "tok-myq-2207";
const std::string kMyqApplicationId = "Qe3T/pLx8ZcR2vNm+Wd7KsYb4GhJ0aUf9iOt6nMq1rXyE5lVkBz/oCw3PjHgSu2D";
const std::string kMyqDevices = R"({"count": 3, "items": [
    {"serial_number": "GW0001", "device_id": "gw-1", "device_family": "gateway", "name": "Hub", "state": {}},
    {"serial_number": "CG0002", "device_id": "door-a", "device_family": "garagedoor", "name": "Left door", "state": {"door_state": "closed"}},
    {"serial_number": "CG0003", "device_id": "door-b", "device_family": "garagedoor", "name": "Right door", "state": {"door_state": "open"}}]})";

std::map<std::string, std::vector<DeviceReply>> myq_cloud() {
    return {{"POST api.myqdevice.com/api/v5.1/login", {json_reply(R"({"SecurityToken": "tok-myq-2207"})")}},
            {"GET api.myqdevice.com/api/v5.1/accounts", {json_reply(R"({"Accounts": [{"Id": "acc-77", "Name": "Home"}]})")}},
            {"PUT api.myqdevice.com/api/v5.1/accounts/acc-77/devices/CG0003/actions", {json_reply("{}")}},
            {"GET api.myqdevice.com/api/v5.1/accounts/acc-77/devices", {json_reply(kMyqDevices)}}};
}

std::vector<LoginCloudRow> myq_rows() {
    return {
        {.name = "myq: the login keeps the token and the account; open is a PUT of its action type",
         .driver = "myq",
         .settings = {{"email", "me@example.com"}, {"password", kMyqPassword}, {"deviceId", "CG0003"}},
         .replies = myq_cloud(),
         .actions = {"login", "open", "refresh"},
         .requests = {{"POST https://api.myqdevice.com/api/v5.1/login", R"({"username": "me@example.com", "password": "Zq-myq-pass"})",
                       {{"myqapplicationid", kMyqApplicationId}, {"securitytoken", ""}}},
                      {"GET https://api.myqdevice.com/api/v5.1/accounts", std::nullopt,
                       {{"myqapplicationid", kMyqApplicationId}, {"securitytoken", kMyqToken}}},
                      {"PUT https://api.myqdevice.com/api/v5.1/accounts/acc-77/devices/CG0003/actions", R"({"action_type": "open"})",
                       {{"securitytoken", kMyqToken}}},
                      {"GET https://api.myqdevice.com/api/v5.1/accounts/acc-77/devices"}},
         .states = {{"door.state", std::nullopt, "open"}},
         .logs = {"Logged in"},
         .secrets = {kMyqPassword, kMyqToken}},
        {.name = "myq: the poll finds the door by its device id as well as its serial number",
         .driver = "myq",
         .settings = {{"email", "me@example.com"}, {"password", kMyqPassword}, {"deviceId", "door-a"}},
         .replies = myq_cloud(),
         .actions = {"login", "refresh"},
         .requests = {{"POST https://api.myqdevice.com/api/v5.1/login"},
                      {"GET https://api.myqdevice.com/api/v5.1/accounts"},
                      {"GET https://api.myqdevice.com/api/v5.1/accounts/acc-77/devices"}},
         .states = {{"door.state", std::nullopt, "closed"}}},
        {.name = "myq: discovery lists only the garage doors, by serial number and name",
         .driver = "myq",
         .settings = {{"email", "me@example.com"}, {"password", kMyqPassword}},
         .replies = myq_cloud(),
         .actions = {"login", "discoverDevices"},
         .requests = {{"POST https://api.myqdevice.com/api/v5.1/login"},
                      {"GET https://api.myqdevice.com/api/v5.1/accounts"},
                      {"GET https://api.myqdevice.com/api/v5.1/accounts/acc-77/devices"}},
         .states = {{"discovery.devices", std::nullopt, R"([{"id":"CG0002","name":"Left door"},{"id":"CG0003","name":"Right door"}])"}}},
        {.name = "myq: a login answered 401 with a token in it still fails, and close asks for a login",
         .driver = "myq",
         .settings = {{"email", "me@example.com"}, {"password", kMyqPassword}, {"deviceId", "CG0003"}},
         .replies = {{"POST api.myqdevice.com/api/v5.1/login", {account_status(401, R"({"SecurityToken": "tok-stale", "description": "locked out"})")}}},
         .actions = {"login", "close"},
         .requests = {{"POST https://api.myqdevice.com/api/v5.1/login"}},
         .logs = {"Login failed: {", "locked out", "Not logged in - run login first"},
         .secrets = {kMyqPassword}},
    };
}

// ---- neato

const std::string kNeatoPassword = "Zq-neato-pass";
const std::string kNeatoToken = "tok-neato-6610";

std::map<std::string, std::vector<DeviceReply>> neato_cloud() {
    return {{"POST beehive.neatocloud.com/sessions", {json_reply(R"({"access_token": "tok-neato-6610", "current_time": "2026-12-18T02:00:00Z"})")}},
            {"GET beehive.neatocloud.com/users/me/robots",
             {json_reply(R"([{"serial": "OPS01-1234", "name": "Upstairs", "model": "BotVacD7"}, {"serial": "OPS01-5678", "name": "Kitchen"}])")}},
            {"POST nucleo.neatocloud.com/vendors/neato/robots/OPS01-1234/messages", {json_reply(R"({"result": "ok"})")}}};
}

std::vector<LoginCloudRow> neato_rows() {
    const Json settings = {{"email", "me@example.com"}, {"password", kNeatoPassword}, {"serial", "OPS01-1234"}};
    return {
        {.name = "neato: startCleaning sends a house cleaning to the robot-messaging host",
         .driver = "neato",
         .settings = settings,
         .replies = neato_cloud(),
         .actions = {"login", "startCleaning", "sendToBase"},
         .requests = {{"POST https://beehive.neatocloud.com/sessions", R"({"email": "me@example.com", "password": "Zq-neato-pass", "platform": "ios"})"},
                      {"POST https://nucleo.neatocloud.com/vendors/neato/robots/OPS01-1234/messages",
                       R"({"reqId": "1", "cmd": "startCleaning", "params": {"category": 2, "mode": 2, "modifier": 1}})",
                       {{"authorization", "Token token=" + kNeatoToken}}},
                      {"POST https://nucleo.neatocloud.com/vendors/neato/robots/OPS01-1234/messages",
                       R"({"reqId": "1", "cmd": "sendToBase", "params": {}})"}},
         .logs = {"Logged in"},
         .secrets = {kNeatoPassword, kNeatoToken},
         .idle_timers = 0},
        {.name = "neato: discoverRobots lists serial and name from the account host",
         .driver = "neato",
         .settings = settings,
         .replies = neato_cloud(),
         .actions = {"login", "discoverRobots"},
         .requests = {{"POST https://beehive.neatocloud.com/sessions"},
                      {"GET https://beehive.neatocloud.com/users/me/robots", std::nullopt, {{"authorization", "Token token=" + kNeatoToken}}}},
         .states = {{"discovery.robots", std::nullopt, R"([{"serial":"OPS01-1234","name":"Upstairs"},{"serial":"OPS01-5678","name":"Kitchen"}])"}},
         .idle_timers = 0},
        {.name = "neato: in an outage the login fails with the network's message, and commands ask for a login",
         .driver = "neato",
         .settings = settings,
         .replies = neato_cloud(),
         .actions = {"login", "stopCleaning"},
         .requests = {},
         .logs = {"Login failed: ", "Not logged in - run login first"},
         .never_logged = {"Logged in"},
         .secrets = {kNeatoPassword},
         .outage = true,
         .idle_timers = 0},
    };
}

// ---- emporia-vue

const std::string kEmporiaPassword = "Zq-emporia-pass";
const std::string kEmporiaToken = "eyJraWQiOi.tok-emporia-4471";
const std::string kCognito = "cognito-idp.us-east-2.amazonaws.com";

std::vector<LoginCloudRow> emporia_rows() {
    const Json settings = {{"email", "me@example.com"}, {"password", kEmporiaPassword}, {"deviceGid", "123456"}};
    return {
        {.name = "emporia-vue: Cognito InitiateAuth, then a minute's 0.005 kWh reads as 300 W",
         .driver = "emporia-vue",
         .settings = settings,
         .replies = {{"POST " + kCognito + "/",
                      {DeviceReply{200, R"({"AuthenticationResult": {"IdToken": "eyJraWQiOi.tok-emporia-4471", "ExpiresIn": 3600}})",
                                   "application/x-amz-json-1.1"}}},
                     {"GET api.emporiaenergy.com/AppAPI",
                      {json_reply(R"({"deviceListUsages": {"devices": [{"deviceGid": 123456, "channelUsages": [{"usage": 0.005}, {"usage": 9}]}]}})")}}},
         .actions = {"login", "refresh"},
         .requests = {{"POST https://" + kCognito + "/",
                       R"({"AuthFlow": "USER_PASSWORD_AUTH", "ClientId": "0ayn65ijgcaq5ksbeqr7ijfkxi",
                           "AuthParameters": {"USERNAME": "me@example.com", "PASSWORD": "Zq-emporia-pass"}})",
                       {{"content-type", "application/x-amz-json-1.1"}, {"x-amz-target", "AWSCognitoIdentityProviderService.InitiateAuth"}}},
                      {"GET https://api.emporiaenergy.com/AppAPI?apiMethod=getDeviceListUsages&deviceGids=123456&instant=*", std::nullopt,
                       {{"authtoken", kEmporiaToken}}}},
         .states = {{"power.usageWatts", std::nullopt, 300}},
         .logs = {"Logged in"},
         .secrets = {kEmporiaPassword, kEmporiaToken}},
        {.name = "emporia-vue: a refused Cognito sign-in is logged and the poll stays idle",
         .driver = "emporia-vue",
         .settings = settings,
         .replies = {{"POST " + kCognito + "/",
                      {account_status(400, R"({"__type": "NotAuthorizedException", "message": "Incorrect username or password."})")}}},
         .actions = {"login", "refresh"},
         .requests = {{"POST https://" + kCognito + "/"}},
         .logs = {"Login failed: {", "NotAuthorizedException"},
         .absent = {"power.usageWatts"},
         .secrets = {kEmporiaPassword}},
    };
}

// The usage query's time is the current instant in ISO 8601 with milliseconds, written unencoded.
TEST(AccountLoginDrivers, EmporiaUsageQueryNamesTheCurrentMinuteUnencoded) {
    CloudProxy cloud(login_cloud_routes(
        {{"POST " + kCognito + "/", {json_reply(R"({"AuthenticationResult": {"IdToken": "tok-emporia"}})")}},
         {"GET api.emporiaenergy.com/AppAPI", {json_reply("{}")}}}));
    RunningDriver driver("emporia-vue", Json{{"connection", {{"transport", "http"}}},
                                             {"settings", {{"email", "a"}, {"password", "b"}, {"deviceGid", "123456"}}}});
    ASSERT_TRUE(driver.call("login").ok);
    login_cloud_settle(driver, 1);
    ASSERT_TRUE(driver.call("refresh").ok);
    auto query = cloud.service().next("GET /AppAPI");
    ASSERT_TRUE(query);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(query->query, m,
                                 std::regex(R"(apiMethod=getDeviceListUsages&deviceGids=123456&instant=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)&scale=1MIN&energyUnit=KilowattHours)")))
        << query->query;
}

// ---- genie-aladdin

const std::string kGeniePassword = "Zq-genie-pass?";
const std::string kGenieToken = "tok-genie-3390";
const std::string kGenieApiKey = "Tq7mLp2RzWc8NvYe4HsJ6bUd3KgFa9XoPr5tMnQ1";
const std::string kGenieHost = "pxdqkls7aj.execute-api.us-east-1.amazonaws.com";
// The password's UTF-8 bytes in base64 ("WnEtZ2VuaWUtcGFzcz8="), form-encoded.
const std::string kGenieLoginForm =
    "grant_type=password&client_id=1000&brand=ALADDIN&username=me%40example.com&password=WnEtZ2VuaWUtcGFzcz8%3D"
    "&platform=platform&model=vorn&app_version=5.25&build_number=2038&os_version=12.0.0";
const Json kGenieSettings = {{"username", "me@example.com"}, {"password", kGeniePassword}, {"deviceId", "8812"}};

std::string genie_configuration(int status) {
    return R"({"devices": [{"id": 7001, "name": "Barn", "doors": [{"id": 1, "status": 1}]},
                           {"id": 8812, "name": "House", "doors": [{"id": 1, "status": )" +
           std::to_string(status) + R"(}, {"id": 2, "status": 1}]}]})";
}

DeviceReply genie_token() { return json_reply(R"({"access_token": "tok-genie-3390", "token_type": "Bearer", "expires_in": 3600})"); }

std::vector<LoginCloudRow> genie_rows() {
    return {
        {.name = "genie-aladdin: it signs in and polls at connect; open with no doorNumber commands door 1",
         .driver = "genie-aladdin",
         .settings = kGenieSettings,
         .replies = {{"POST " + kGenieHost + "/Android/oauth/token", {genie_token()}},
                     {"GET " + kGenieHost + "/Android/configuration", {json_reply(genie_configuration(4))}},
                     {"POST " + kGenieHost + "/Android/devices/8812/door/1/command", {json_reply("{}")}}},
         .actions = {"open"},
         .requests = {{"POST https://" + kGenieHost + "/Android/oauth/token", kGenieLoginForm,
                       {{"x-api-key", kGenieApiKey}, {"bundlename", "com.geniecompany.AladdinConnect"}}},
                      {"GET https://" + kGenieHost + "/Android/configuration", std::nullopt,
                       {{"x-api-key", kGenieApiKey}, {"authorization", "Bearer " + kGenieToken}}},
                      {"POST https://" + kGenieHost + "/Android/devices/8812/door/1/command", R"({"command_key": "OpenDoor"})",
                       {{"x-api-key", kGenieApiKey}, {"authorization", "Bearer " + kGenieToken}}}},
         .states = {{"door.status", std::nullopt, "closed"}},
         .logs = {"Logged in"},
         .secrets = {kGeniePassword, "WnEtZ2VuaWUtcGFzcz8=", kGenieToken},
         .at_connect = 2},
        {.name = "genie-aladdin: a 401 signs in again and repeats once; a status of 9 reads unknown",
         .driver = "genie-aladdin",
         .settings = {{"username", "me@example.com"}, {"password", kGeniePassword}, {"deviceId", "8812"}, {"doorNumber", 2}},
         .replies = {{"POST " + kGenieHost + "/Android/oauth/token", {genie_token()}},
                     {"GET " + kGenieHost + "/Android/configuration",
                      {account_status(401), json_reply(R"({"devices": [{"id": "8812", "doors": [{"id": 1, "status": 4}, {"id": 2, "status": 9}]}]})")}},
                     {"POST " + kGenieHost + "/Android/devices/8812/door/2/command", {json_reply("{}")}}},
         .actions = {"close"},
         .requests = {{"POST https://" + kGenieHost + "/Android/oauth/token", kGenieLoginForm},
                      {"GET https://" + kGenieHost + "/Android/configuration"},
                      {"POST https://" + kGenieHost + "/Android/oauth/token", kGenieLoginForm},
                      {"GET https://" + kGenieHost + "/Android/configuration"},
                      {"POST https://" + kGenieHost + "/Android/devices/8812/door/2/command", R"({"command_key": "CloseDoor"})"}},
         .states = {{"door.status", std::nullopt, "unknown"}},
         .at_connect = 4},
        {.name = "genie-aladdin: a refused sign-in logs the error description; discovery makes no call",
         .driver = "genie-aladdin",
         .settings = {{"username", "me@example.com"}, {"password", kGeniePassword}},
         .replies = {{"POST " + kGenieHost + "/Android/oauth/token",
                      {account_status(400, R"({"error": "invalid_grant", "error_description": "Incorrect username or password"})")}}},
         .actions = {"discoverDevices"},
         .requests = {{"POST https://" + kGenieHost + "/Android/oauth/token", kGenieLoginForm}},
         .logs = {"Login failed: Incorrect username or password"},
         .absent = {"discovery.devices"},
         .secrets = {kGeniePassword, "WnEtZ2VuaWUtcGFzcz8="}},
        {.name = "genie-aladdin: discovery lists each device with the ids of its doors",
         .driver = "genie-aladdin",
         .settings = {{"username", "me@example.com"}, {"password", kGeniePassword}},
         .replies = {{"POST " + kGenieHost + "/Android/oauth/token", {genie_token()}},
                     {"GET " + kGenieHost + "/Android/configuration", {json_reply(genie_configuration(4))}}},
         .actions = {"discoverDevices"},
         .requests = {{"POST https://" + kGenieHost + "/Android/oauth/token"}, {"GET https://" + kGenieHost + "/Android/configuration"}},
         .states = {{"discovery.devices", std::nullopt, R"([{"id":7001,"name":"Barn","doors":[1]},{"id":8812,"name":"House","doors":[1,2]}])"}}},
    };
}

// ---- flume

const std::string kFlumePassword = "Zq-flume-pass";
const std::string kFlumeSecret = "Zq-flume-client-secret";
// A token whose payload is {"user_id":4242,"exp":1999999999}.
const std::string kFlumeToken = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJ1c2VyX2lkIjo0MjQyLCJleHAiOjE5OTk5OTk5OTl9.c2lnbmF0dXJl";
const std::string kFlumeGrant =
    R"({"grant_type": "password", "client_id": "cid-9", "client_secret": "Zq-flume-client-secret", "username": "me@example.com", "password": "Zq-flume-pass"})";
const Json kFlumeSettings = {{"username", "me@example.com"}, {"password", kFlumePassword}, {"clientId", "cid-9"},
                             {"clientSecret", kFlumeSecret}, {"deviceId", "6248"}};

DeviceReply flume_token() { return json_reply(R"({"success": true, "data": [{"token_type": "bearer", "access_token": ")" + kFlumeToken + R"("}]})"); }
DeviceReply flume_flow() { return json_reply(R"({"success": true, "data": [{"cur": [{"datetime": "2026-12-18 02:00:00", "value": 0.42}]}]})"); }

std::vector<LoginCloudRow> flume_rows() {
    return {
        {.name = "flume: the first refresh signs in by itself, then queries the last minute's flow",
         .driver = "flume",
         .settings = kFlumeSettings,
         .replies = {{"POST api.flumewater.com/oauth/token", {flume_token()}},
                     {"POST api.flumewater.com/users/4242/devices/6248/query", {flume_flow()}}},
         .actions = {"refresh"},
         .requests = {{"POST https://api.flumewater.com/oauth/token", kFlumeGrant},
                      {"POST https://api.flumewater.com/users/4242/devices/6248/query", std::nullopt,
                       {{"authorization", "Bearer " + kFlumeToken}}}},
         .states = {{"water.currentFlowRate", std::nullopt, 0.42}},
         .secrets = {kFlumePassword, kFlumeSecret, kFlumeToken}},
        {.name = "flume: discovery lists the sensors (type 2) by their location names",
         .driver = "flume",
         .settings = kFlumeSettings,
         .replies = {{"POST api.flumewater.com/oauth/token", {flume_token()}},
                     {"GET api.flumewater.com/users/4242/devices",
                      {json_reply(R"({"data": [{"id": "6247", "type": 1, "location_name": "Bridge"}, {"id": "6248", "type": 2, "location_name": "Main line"}]})")}}},
         .actions = {"discoverDevices"},
         .requests = {{"POST https://api.flumewater.com/oauth/token"}, {"GET https://api.flumewater.com/users/4242/devices"}},
         .states = {{"discovery.devices", std::nullopt, R"([{"id":"6248","name":"Main line"}])"}}},
        {.name = "flume: a refused grant fails silently and queries nothing",
         .driver = "flume",
         .settings = kFlumeSettings,
         .replies = {{"POST api.flumewater.com/oauth/token", {account_status(400, R"({"success": false, "message": "invalid credentials"})")}}},
         .actions = {"refresh"},
         .requests = {{"POST https://api.flumewater.com/oauth/token"}},
         .absent = {"water.currentFlowRate"},
         .never_logged = {"Login failed", "Refresh failed"},
         .secrets = {kFlumePassword, kFlumeSecret}},
        {.name = "flume: an expired token (401) is dropped, so the next refresh signs in again",
         .driver = "flume",
         .settings = kFlumeSettings,
         .replies = {{"POST api.flumewater.com/oauth/token", {flume_token()}},
                     {"POST api.flumewater.com/users/4242/devices/6248/query", {account_status(401), flume_flow()}}},
         .actions = {"refresh", "refresh"},
         .requests = {{"POST https://api.flumewater.com/oauth/token"},
                      {"POST https://api.flumewater.com/users/4242/devices/6248/query"},
                      {"POST https://api.flumewater.com/oauth/token"},
                      {"POST https://api.flumewater.com/users/4242/devices/6248/query"}},
         .states = {{"water.currentFlowRate", std::nullopt, 0.42}},
         .logs = {"Refresh failed: HTTP 401"},
         .secrets = {kFlumeToken}},
    };
}

// The flow query asks for one minute's sum since a minute ago, in UTC, to the second.
TEST(AccountLoginDrivers, FlumeQueryAsksForTheLastMinute) {
    CloudProxy cloud(login_cloud_routes({{"POST api.flumewater.com/oauth/token", {flume_token()}},
                                         {"POST api.flumewater.com/users/4242/devices/6248/query", {flume_flow()}}}));
    RunningDriver driver("flume", Json{{"connection", {{"transport", "http"}}}, {"settings", kFlumeSettings}});
    auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(driver.call("refresh").ok);
    auto after = std::chrono::system_clock::now();
    auto query = cloud.service().next("POST /users/4242/devices/6248/query");
    ASSERT_TRUE(query);
    auto body = Json::parse(query->body);
    ASSERT_EQ(body["queries"].size(), 1u);
    auto q = body["queries"][0];
    EXPECT_EQ(q["request_id"], "cur");
    EXPECT_EQ(q["bucket"], "MIN");
    EXPECT_EQ(q["operation"], "SUM");
    auto utc = [](std::chrono::system_clock::time_point t) {
        std::time_t secs = std::chrono::system_clock::to_time_t(t - std::chrono::minutes(1));
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::gmtime(&secs));
        return std::string(text);
    };
    auto since = q["since_datetime"].get<std::string>();
    EXPECT_TRUE(since >= utc(before) && since <= utc(after)) << since;
}

TEST(AccountLoginDrivers, Conversations) {
    for (auto rows : {abode_rows(), moen_flo_rows(), myq_rows(), neato_rows(), emporia_rows(), genie_rows(), flume_rows()})
        for (auto& row : rows) run_login_cloud_row(row);
}

}  // namespace
}  // namespace vorn::drivers_test
