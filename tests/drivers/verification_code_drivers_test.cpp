// The cloud drivers that sign in in two steps, a login and then a code the vendor sends to the
// owner, against fake vendor services reached through a loopback CONNECT proxy under the vendors'
// host names: Ring, Arlo, August and eero.
#include <gtest/gtest.h>

#include "tests/drivers/support/login_cloud_rows.hpp"

namespace vorn::drivers_test {
namespace {

// Builds a vendor reply with any status, labelled as JSON, for the answers the rows need besides a
// plain json_reply, such as 400, 401, 409 and Ring's 412. The default body is an empty object, so
// a row that cares only about the status still hands the driver text that parses as JSON.
DeviceReply code_status(unsigned code, std::string body = "{}") { return text_reply(code, std::move(body), "application/json"); }

// ---- ring

const std::string kRingPassword = "Zq-ring-pass";
// Has to stay equal to the access_token spelled out in ring_cloud's second reply, which is a raw
// literal and can't refer to this constant. The first Ring row expects it after "Bearer " on the
// device request and also lists it among the row's secrets.
const std::string kRingToken = "tok-ring-7741";
// The form of the login that both token requests must carry. The code from the settings doesn't
// appear here, because completeLogin sends the same grant again and puts the code in headers. The
// e-mail and password are written out, so a change to ring_settings or kRingPassword has to be
// repeated in this text.
const std::string kRingGrant =
    R"({"grant_type": "password", "username": "me@example.com", "password": "Zq-ring-pass", "client_id": "lxuo_guyhomrq_oysfqkl", "scope": "client"})";
// One device of each kind, with the battery given three ways on purpose: the doorbell has the text
// "87", the camera the number 55, and the chime the number 12. The chime's value must stay, since
// the row that expects no device.battery would prove nothing if the vendor had sent none.
// Discovery is expected to join the three lists in this order.
const std::string kRingDevices = R"({
    "doorbots": [{"id": 101, "description": "Front door", "kind": "doorbell_v4", "battery_life": "87"}],
    "stickup_cams": [{"id": 202, "description": "Garden", "kind": "stickup_cam_v4", "battery_life": 55}],
    "chimes": [{"id": 303, "description": "Hall chime", "kind": "chime", "battery_life": 12}]})";

// The device argument selects which of kRingDevices a refresh reads: "101" leads to 87, "202" to
// 55 and "303" to no battery at all. The setting is text while the vendor's ids are numbers, so
// these rows also cover matching one against the other.
Json ring_settings(const std::string& device) {
    // The code is already filled in before login runs, though a real owner would get it only
    // afterwards. A row therefore relies on its expected requests, not on a missing setting, to
    // show at which step the driver uses the code.
    return {{"email", "me@example.com"}, {"password", kRingPassword}, {"twoFactorCode", "482913"}, {"deviceId", device}};
}

// Scripts a full Ring sign-in. Keys are method, host and path without a scheme, while the rows'
// expected requests are written with https. Each call builds a new map, so one row's conversation
// can't use up the replies of another.
std::map<std::string, std::vector<DeviceReply>> ring_cloud() {
    // Both steps post to the same URL, so the two replies under this key must stay in order: 412
    // for login, then the token for completeLogin. Swapped, login would be given a token at once
    // and the code step would not be exercised.
    return {{"POST oauth.ring.com/oauth/token",
             {code_status(412, R"({"next_time_in_secs": 60, "phone": "+1xxxxxx4321"})"),
              json_reply(R"({"access_token": "tok-ring-7741", "refresh_token": "r-1", "expires_in": 3600})")}},
            {"GET api.ring.com/clients_api/ring_devices", {json_reply(kRingDevices)}}};
}

// The designated initialisers must follow the order in which LoginCloudRow declares its members,
// so a new expectation goes where that order puts it, not simply at the end. Members left out keep
// their defaults. In a request, std::nullopt fills the body's place so that headers can follow, as
// on the GET.
std::vector<LoginCloudRow> ring_rows() {
    // The first row pins bodies and headers; the battery rows list only method and URL, enough to
    // show the order of calls. In the refused-code row the token request is answered 412 and then
    // 400, and discoverDevices adds no third request because no token was gained. The outage row
    // keeps the normal replies yet expects no request to be recorded and the action itself to end
    // in "fetch failed". The expected device list is two adjacent literals that the language
    // joins, hence the comma at the end of the first.
    return {
        {.name = "ring: a 412 asks for the code; completeLogin repeats the grant with the code headers",
         .driver = "ring",
         .settings = ring_settings("101"),
         .replies = ring_cloud(),
         .actions = {"login", "completeLogin", "discoverDevices"},
         .requests = {{"POST https://oauth.ring.com/oauth/token", kRingGrant, {{"2fa-support", ""}, {"2fa-code", ""}}},
                      {"POST https://oauth.ring.com/oauth/token", kRingGrant, {{"2fa-support", "true"}, {"2fa-code", "482913"}}},
                      {"GET https://api.ring.com/clients_api/ring_devices", std::nullopt, {{"authorization", "Bearer " + kRingToken}}}},
         .states = {{"discovery.devices", std::nullopt,
                     R"([{"id":101,"name":"Front door","kind":"doorbell_v4"},{"id":202,"name":"Garden","kind":"stickup_cam_v4"},)"
                     R"({"id":303,"name":"Hall chime","kind":"chime"}])"}},
         .events = {{"twoFactorRequired", Json::object(), 1}, {"loggedIn", Json::object(), 1}},
         .logs = {"2FA code required - Ring should have sent one via SMS/email. Fill in twoFactorCode and run completeLogin.", "Logged in"},
         .secrets = {kRingPassword, kRingToken}},
        {.name = "ring: the poll reads a doorbell's battery given as text",
         .driver = "ring",
         .settings = ring_settings("101"),
         .replies = ring_cloud(),
         .actions = {"login", "completeLogin", "refresh"},
         .requests = {{"POST https://oauth.ring.com/oauth/token"},
                      {"POST https://oauth.ring.com/oauth/token"},
                      {"GET https://api.ring.com/clients_api/ring_devices"}},
         .states = {{"device.battery", std::nullopt, 87}}},
        {.name = "ring: a camera's battery is read",
         .driver = "ring",
         .settings = ring_settings("202"),
         .replies = ring_cloud(),
         .actions = {"login", "completeLogin", "refresh"},
         .requests = {{"POST https://oauth.ring.com/oauth/token"},
                      {"POST https://oauth.ring.com/oauth/token"},
                      {"GET https://api.ring.com/clients_api/ring_devices"}},
         .states = {{"device.battery", std::nullopt, 55}}},
        {.name = "ring: a chime's battery is never read",
         .driver = "ring",
         .settings = ring_settings("303"),
         .replies = ring_cloud(),
         .actions = {"login", "completeLogin", "refresh"},
         .requests = {{"POST https://oauth.ring.com/oauth/token"},
                      {"POST https://oauth.ring.com/oauth/token"},
                      {"GET https://api.ring.com/clients_api/ring_devices"}},
         .absent = {"device.battery"}},
        {.name = "ring: completeLogin without a login asks for one and sends nothing",
         .driver = "ring",
         .settings = ring_settings("101"),
         .replies = ring_cloud(),
         .actions = {"completeLogin", "refresh"},
         .requests = {},
         .logs = {"No login in progress - run login first"}},
        {.name = "ring: a refused code logs the error description; no event says signed in",
         .driver = "ring",
         .settings = ring_settings("101"),
         .replies = {{"POST oauth.ring.com/oauth/token",
                      {code_status(412), code_status(400, R"({"error": "invalid_grant", "error_description": "Verification Code is invalid or expired"})")}}},
         .actions = {"login", "completeLogin", "discoverDevices"},
         .requests = {{"POST https://oauth.ring.com/oauth/token"}, {"POST https://oauth.ring.com/oauth/token"}},
         .events = {{"twoFactorRequired", Json::object(), 1}},
         .logs = {"Login failed: Verification Code is invalid or expired", "discoverDevices failed: not logged in"},
         .never_logged = {"Logged in"},
         .secrets = {kRingPassword}},
        {.name = "ring: in an outage the login ends with an error",
         .driver = "ring",
         .settings = ring_settings("101"),
         .replies = ring_cloud(),
         .actions = {"login"},
         .requests = {},
         .secrets = {kRingPassword},
         .outage = true,
         .action_error = "fetch failed"},
    };
}

// ---- arlo

const std::string kArloPassword = "Zq-arlo-pass";
// Repeated as literal text in two Arlo replies: the validate reply of the first row and the login
// reply of the row that needs no code. All three must agree. Unlike Ring's, this token is expected
// in the authorization header bare, with no "Bearer " before it.
const std::string kArloToken = "tok-arlo-9023";
// Only the camera has properties, and its batteryLevel of 64 is what the first row expects as
// camera.batteryPercent. The base station has none, so discovery must be able to list an entry
// that lacks that object.
const std::string kArloDevices = R"({"success": true, "data": [
    {"deviceId": "CAM-A", "deviceName": "Drive", "deviceType": "camera", "properties": {"batteryLevel": 64}},
    {"deviceId": "BS-1", "deviceName": "Base", "deviceType": "basestation"}]})";

// Follows the factor id through the sign-in: login's reply supplies "fac-31", mfa/start sends it
// in its body, and validate carries it at the end of its path. Changing the id in one row means
// changing the login reply, the validate key and both expected requests together. Start and
// validate have URLs of their own, so one reply for each is enough.
std::vector<LoginCloudRow> arlo_rows() {
    // Shared by all four rows. The code is set even for the login that completes at once, where
    // the expected requests go straight from login to the device list, showing that a filled-in
    // mfaCode doesn't start the second factor by itself.
    const Json settings = {{"email", "me@example.com"}, {"password", kArloPassword}, {"mfaCode", "551902"}, {"deviceId", "CAM-A"}};
    // What the login reply holds decides the path. With authCompleted true and a token, no factor
    // is started. With a factorId and authCompleted false, or left out as in the refused-code row,
    // the driver goes on to mfa/start. With neither, as in the 401 reply, login fails, and
    // completeLogin logs that no login is in progress without sending anything. The empty start
    // reply in the refused-code row shows that the factorAuthCode of the first row isn't needed to
    // go on.
    return {
        {.name = "arlo: the login starts the second factor; its code gives the token the poll sends",
         .driver = "arlo",
         .settings = settings,
         .replies = {{"POST myapi.arlo.com/hmsweb/login/v2", {json_reply(R"({"data": {"authCompleted": false, "factorId": "fac-31"}})")}},
                     {"POST myapi.arlo.com/hmsweb/login/v2/mfa/start", {json_reply(R"({"data": {"factorAuthCode": "x"}})")}},
                     {"POST myapi.arlo.com/hmsweb/login/v2/mfa/validate/fac-31", {json_reply(R"({"data": {"token": "tok-arlo-9023"}})")}},
                     {"GET myapi.arlo.com/hmsweb/users/devices", {json_reply(kArloDevices)}}},
         .actions = {"login", "completeLogin", "refresh"},
         .requests = {{"POST https://myapi.arlo.com/hmsweb/login/v2", R"({"email": "me@example.com", "password": "Zq-arlo-pass"})"},
                      {"POST https://myapi.arlo.com/hmsweb/login/v2/mfa/start", R"({"factorId": "fac-31"})"},
                      {"POST https://myapi.arlo.com/hmsweb/login/v2/mfa/validate/fac-31", R"({"code": "551902"})"},
                      {"GET https://myapi.arlo.com/hmsweb/users/devices", std::nullopt, {{"authorization", kArloToken}}}},
         .states = {{"camera.batteryPercent", std::nullopt, 64}},
         .events = {{"mfaRequired", Json::object(), 1}},
         .logs = {"MFA code sent - fill in mfaCode and run completeLogin", "Logged in"},
         .secrets = {kArloPassword, kArloToken}},
        {.name = "arlo: a login completed at once needs no code; discovery lists id, name and type",
         .driver = "arlo",
         .settings = settings,
         .replies = {{"POST myapi.arlo.com/hmsweb/login/v2", {json_reply(R"({"data": {"authCompleted": true, "token": "tok-arlo-9023"}})")}},
                     {"GET myapi.arlo.com/hmsweb/users/devices", {json_reply(kArloDevices)}}},
         .actions = {"login", "discoverDevices"},
         .requests = {{"POST https://myapi.arlo.com/hmsweb/login/v2"}, {"GET https://myapi.arlo.com/hmsweb/users/devices"}},
         .states = {{"discovery.devices", std::nullopt,
                     R"([{"id":"CAM-A","name":"Drive","type":"camera"},{"id":"BS-1","name":"Base","type":"basestation"}])"}},
         .logs = {"Logged in (no MFA required)"}},
        {.name = "arlo: a refused code is logged with the reply; discovery then asks for a login",
         .driver = "arlo",
         .settings = settings,
         .replies = {{"POST myapi.arlo.com/hmsweb/login/v2", {json_reply(R"({"data": {"factorId": "fac-31"}})")}},
                     {"POST myapi.arlo.com/hmsweb/login/v2/mfa/start", {json_reply("{}")}},
                     {"POST myapi.arlo.com/hmsweb/login/v2/mfa/validate/fac-31", {code_status(400, R"({"success": false, "data": {"reason": "bad code"}})")}}},
         .actions = {"login", "completeLogin", "discoverDevices"},
         .requests = {{"POST https://myapi.arlo.com/hmsweb/login/v2"},
                      {"POST https://myapi.arlo.com/hmsweb/login/v2/mfa/start"},
                      {"POST https://myapi.arlo.com/hmsweb/login/v2/mfa/validate/fac-31"}},
         .logs = {"MFA validation failed: {", "bad code", "Not logged in - run login first"},
         .secrets = {kArloPassword}},
        {.name = "arlo: a login without a factor fails; completeLogin then has nothing to complete",
         .driver = "arlo",
         .settings = settings,
         .replies = {{"POST myapi.arlo.com/hmsweb/login/v2", {code_status(401, R"({"success": false, "data": {"message": "wrong password"}})")}}},
         .actions = {"login", "completeLogin"},
         .requests = {{"POST https://myapi.arlo.com/hmsweb/login/v2"}},
         .logs = {"Login failed: {", "wrong password", "No login in progress - run login first"},
         .secrets = {kArloPassword}},
    };
}

// ---- august

const std::string kAugustPassword = "Zq-august-pass";
// Expected in both x-august-api-key and x-kease-api-key on the first session request, and checked
// again in x-august-api-key on the unlock. It must match what the driver sends, so the two change
// together.
const std::string kAugustKey = "c2a85e14-6b3f-4e97-8d0c-5f3b9a27e6c1";
// Differs from kAugustToken so that a row can tell which session a request belongs to. The
// validation and validate calls must carry this one; the unlock and the status read must carry the
// later one. With equal values, a driver that went on using its first token would pass unnoticed.
const std::string kAugustFirstToken = "tok-august-unconfirmed";
const std::string kAugustToken = "tok-august-confirmed";

// August hands over its token in a response header, not in the body, so the body here holds only a
// user id. The same builder serves both session calls of a sign-in, with a different token for
// each.
DeviceReply august_session(const std::string& token) {
    DeviceReply reply = json_reply(R"({"userId": "u-1"})");
    // For an empty token the header is left out altogether, rather than sent with no value. The
    // row about a session reply without a token depends on this: the request succeeds but brings
    // nothing to sign in with.
    if (!token.empty()) reply.headers.emplace_back("x-august-access-token", token);
    return reply;
}

// The identifier steers the second step. It goes whole into the session body; the part before the
// colon picks the validation path, phone or email, and the part after it becomes the value to
// validate. With no colon, the row expects the email path and a body of "{}". The lock id
// reappears in the remoteoperate and status paths of the rows below.
Json august_settings(const std::string& identifier) {
    return {{"identifier", identifier}, {"password", kAugustPassword}, {"verificationCode", "730114"}, {"lockId", "LOCK-9"}};
}

// A confirmed sign-in takes four requests in a fixed order: session, validation, validate, and
// session again, which brings the usable token. Rows that complete it therefore queue two session
// replies under one key, unconfirmed first. The refused-code row queues just one, as the driver
// must stop after the 409 and not ask for another session.
std::vector<LoginCloudRow> august_rows() {
    // After an unlock or a lock the driver reads the status with a separate GET. In the last row
    // the PUT is answered with "{}", so lock.locked can become true only through that GET; the
    // unlock row has the same status in both replies and can't show the difference. The locks
    // arrive as an object keyed by id, and the expected list keeps the reply's order: LOCK-9
    // before LOCK-10, although sorting the keys as text would put LOCK-10 first.
    return {
        {.name = "august: a phone identifier asks for a code by text; the confirmed session unlocks",
         .driver = "august",
         .settings = august_settings("phone:+15551234567"),
         .replies = {{"POST api-production.august.com/session", {august_session(kAugustFirstToken), august_session(kAugustToken)}},
                     {"POST api-production.august.com/validation/phone", {json_reply("{}")}},
                     {"POST api-production.august.com/validate/phone", {json_reply("{}")}},
                     {"PUT api-production.august.com/remoteoperate/LOCK-9/unlock", {json_reply(R"({"status": "kAugLockState_Unlocked"})")}},
                     {"GET api-production.august.com/locks/LOCK-9/status", {json_reply(R"({"status": "kAugLockState_Unlocked"})")}}},
         .actions = {"login", "completeLogin", "unlock"},
         .requests = {{"POST https://api-production.august.com/session",
                       R"({"identifier": "phone:+15551234567", "password": "Zq-august-pass", "installId": "vorn"})",
                       {{"x-august-api-key", kAugustKey}, {"x-kease-api-key", kAugustKey}, {"x-august-access-token", ""}}},
                      {"POST https://api-production.august.com/validation/phone", R"({"value": "+15551234567"})",
                       {{"x-august-access-token", kAugustFirstToken}}},
                      {"POST https://api-production.august.com/validate/phone", R"({"value": "+15551234567", "code": "730114"})",
                       {{"x-august-access-token", kAugustFirstToken}}},
                      {"POST https://api-production.august.com/session",
                       R"({"identifier": "phone:+15551234567", "password": "Zq-august-pass", "installId": "vorn"})"},
                      {"PUT https://api-production.august.com/remoteoperate/LOCK-9/unlock", std::nullopt,
                       {{"x-august-access-token", kAugustToken}, {"x-august-api-key", kAugustKey}}},
                      {"GET https://api-production.august.com/locks/LOCK-9/status", std::nullopt, {{"x-august-access-token", kAugustToken}}}},
         .states = {{"lock.locked", std::nullopt, false}},
         .events = {{"verificationRequired", Json::object(), 1}, {"loggedIn", Json::object(), 1}},
         .logs = {"Verification code sent - fill in verificationCode and run completeLogin", "Logged in"},
         .secrets = {kAugustPassword, kAugustFirstToken, kAugustToken}},
        {.name = "august: an e-mail identifier asks for the code by e-mail with the address",
         .driver = "august",
         .settings = august_settings("email:me@example.com"),
         .replies = {{"POST api-production.august.com/session", {august_session(kAugustFirstToken)}},
                     {"POST api-production.august.com/validation/email", {json_reply("{}")}}},
         .actions = {"login"},
         .requests = {{"POST https://api-production.august.com/session"},
                      {"POST https://api-production.august.com/validation/email", R"({"value": "me@example.com"})"}},
         .events = {{"verificationRequired", Json::object(), 1}}},
        {.name = "august: an identifier without a colon sends no value",
         .driver = "august",
         .settings = august_settings("me@example.com"),
         .replies = {{"POST api-production.august.com/session", {august_session(kAugustFirstToken)}},
                     {"POST api-production.august.com/validation/email", {json_reply("{}")}}},
         .actions = {"login"},
         .requests = {{"POST https://api-production.august.com/session"}, {"POST https://api-production.august.com/validation/email", "{}"}}},
        {.name = "august: a refused code is not confirmed and no new session is asked for",
         .driver = "august",
         .settings = august_settings("phone:+15551234567"),
         .replies = {{"POST api-production.august.com/session", {august_session(kAugustFirstToken)}},
                     {"POST api-production.august.com/validation/phone", {json_reply("{}")}},
                     {"POST api-production.august.com/validate/phone", {code_status(409, R"({"message": "wrong code"})")}}},
         .actions = {"login", "completeLogin"},
         .requests = {{"POST https://api-production.august.com/session"},
                      {"POST https://api-production.august.com/validation/phone"},
                      {"POST https://api-production.august.com/validate/phone"}},
         .logs = {"Login not confirmed - check the verification code"},
         .never_logged = {"Logged in"}},
        {.name = "august: a session reply without a token is not confirmed",
         .driver = "august",
         .settings = august_settings("phone:+15551234567"),
         .replies = {{"POST api-production.august.com/session", {august_session(kAugustFirstToken), august_session("")}},
                     {"POST api-production.august.com/validation/phone", {json_reply("{}")}},
                     {"POST api-production.august.com/validate/phone", {json_reply("{}")}}},
         .actions = {"login", "completeLogin"},
         .requests = {{"POST https://api-production.august.com/session"},
                      {"POST https://api-production.august.com/validation/phone"},
                      {"POST https://api-production.august.com/validate/phone"},
                      {"POST https://api-production.august.com/session"}},
         .logs = {"Login not confirmed - check the verification code"},
         .never_logged = {"Logged in"}},
        {.name = "august: lock reads the status back; discovery lists the locks by key and name",
         .driver = "august",
         .settings = august_settings("phone:+15551234567"),
         .replies = {{"POST api-production.august.com/session", {august_session(kAugustFirstToken), august_session(kAugustToken)}},
                     {"POST api-production.august.com/validation/phone", {json_reply("{}")}},
                     {"POST api-production.august.com/validate/phone", {json_reply("{}")}},
                     {"PUT api-production.august.com/remoteoperate/LOCK-9/lock", {json_reply("{}")}},
                     {"GET api-production.august.com/locks/LOCK-9/status", {json_reply(R"({"status": "kAugLockState_Locked"})")}},
                     {"GET api-production.august.com/users/locks/mine",
                      {json_reply(R"({"LOCK-9": {"LockName": "Front", "HouseName": "Home"}, "LOCK-10": {"LockName": "Back"}})")}}},
         .actions = {"login", "completeLogin", "lock", "discoverLocks"},
         .requests = {{"POST https://api-production.august.com/session"},
                      {"POST https://api-production.august.com/validation/phone"},
                      {"POST https://api-production.august.com/validate/phone"},
                      {"POST https://api-production.august.com/session"},
                      {"PUT https://api-production.august.com/remoteoperate/LOCK-9/lock"},
                      {"GET https://api-production.august.com/locks/LOCK-9/status"},
                      {"GET https://api-production.august.com/users/locks/mine"}},
         .states = {{"lock.locked", std::nullopt, true},
                    {"discovery.locks", std::nullopt, R"([{"id":"LOCK-9","name":"Front"},{"id":"LOCK-10","name":"Back"}])"}}},
    };
}

// ---- eero

const std::string kEeroToken = "tok-eero-1188";
// Two of the three clients are connected, so a clients.count of 2 can't be mistaken for the total
// or for the one chosen client. The second entry is known but offline, and the last two have no
// nickname, which the count and the online state must do without.
const std::string kEeroDevices = R"({"meta": {"code": 200}, "data": [
    {"mac": "aa:bb:cc:dd:ee:01", "connected": true, "nickname": "Phone"},
    {"mac": "aa:bb:cc:dd:ee:02", "connected": false},
    {"mac": "aa:bb:cc:dd:ee:03", "connected": true}]})";

// The MAC goes in as the row writes it. The first row gives capitals against the lower-case
// kEeroDevices, so the match has to ignore case; the second row uses the offline client's address
// to get false for client.online.
Json eero_settings(const std::string& mac) {
    return {{"loginIdentifier", "+15551234567"}, {"verificationCode", "660412"}, {"networkId", "net-5"}, {"clientMac", mac}};
}

// Only the answer to the code differs between the rows that get this far, so it is the one
// parameter. Login and verify have separate URLs, so each needs a single reply and no order within
// a list. The user_token in the login reply is literal text and must stay equal to kEeroToken.
std::map<std::string, std::vector<DeviceReply>> eero_cloud(DeviceReply verify) {
    return {{"POST api-user.e2ro.com/2.2/login", {json_reply(R"({"meta": {"code": 200}, "data": {"user_token": "tok-eero-1188"}})")}},
            {"POST api-user.e2ro.com/2.2/login/verify", {std::move(verify)}},
            {"GET api-user.e2ro.com/2.2/networks/net-5/devices", {json_reply(kEeroDevices)}}};
}

// Here the token comes with the login reply, before the code is confirmed, and the same one is
// used throughout: "s=" followed by the token is the expected cookie both on verify and on the
// device list. There is no second token to swap in, as there is for August.
std::vector<LoginCloudRow> eero_rows() {
    // The second row answers verify with "{}" and still polls, so a body without a meta code
    // counts as confirmed, while the 401 is reported by its HTTP status. In the last row the login
    // reply has no user token; three actions run, but the login is the only request expected,
    // since neither completeLogin nor refresh has a token to send.
    return {
        {.name = "eero: the login's token is sent as the cookie to verify; a MAC given in capitals matches",
         .driver = "eero",
         .settings = eero_settings("AA:BB:CC:DD:EE:01"),
         .replies = eero_cloud(json_reply(R"({"meta": {"code": 200}})")),
         .actions = {"login", "completeLogin", "refresh"},
         .requests = {{"POST https://api-user.e2ro.com/2.2/login", R"({"login": "+15551234567"})"},
                      {"POST https://api-user.e2ro.com/2.2/login/verify", R"({"code": "660412"})", {{"cookie", "s=" + kEeroToken}}},
                      {"GET https://api-user.e2ro.com/2.2/networks/net-5/devices", std::nullopt, {{"cookie", "s=" + kEeroToken}}}},
         .states = {{"clients.count", std::nullopt, 2}, {"client.online", std::nullopt, true}},
         .events = {{"verificationRequired", Json::object(), 1}},
         .logs = {"Verification code sent - fill in verificationCode and run completeLogin", "Logged in"},
         .secrets = {kEeroToken}},
        {.name = "eero: a client seen but not connected is offline",
         .driver = "eero",
         .settings = eero_settings("aa:bb:cc:dd:ee:02"),
         .replies = eero_cloud(json_reply("{}")),
         .actions = {"login", "completeLogin", "refresh"},
         .requests = {{"POST https://api-user.e2ro.com/2.2/login"},
                      {"POST https://api-user.e2ro.com/2.2/login/verify"},
                      {"GET https://api-user.e2ro.com/2.2/networks/net-5/devices"}},
         .states = {{"client.online", std::nullopt, false}}},
        {.name = "eero: a refused code logs its status",
         .driver = "eero",
         .settings = eero_settings(""),
         .replies = eero_cloud(code_status(401, R"({"meta": {"code": 401, "error": "error.session.invalid"}})")),
         .actions = {"login", "completeLogin"},
         .requests = {{"POST https://api-user.e2ro.com/2.2/login"}, {"POST https://api-user.e2ro.com/2.2/login/verify"}},
         .logs = {"Verification failed: HTTP 401"},
         .never_logged = {"Logged in"},
         .secrets = {kEeroToken}},
        {.name = "eero: a login without a user token fails; completeLogin has nothing to complete",
         .driver = "eero",
         .settings = eero_settings(""),
         .replies = {{"POST api-user.e2ro.com/2.2/login", {code_status(400, R"({"meta": {"code": 400, "error": "error.login.invalid"}})")}}},
         .actions = {"login", "completeLogin", "refresh"},
         .requests = {{"POST https://api-user.e2ro.com/2.2/login"}},
         .logs = {"Login failed: {", "error.login.invalid", "No login in progress - run login first"}},
    };
}

// The whole table is one gtest case, so a filter can't pick out a single row or vendor. A new
// vendor's rows run only once its function is added to the list in the loop.
TEST(VerificationCodeDrivers, Conversations) {
    // The braces build all four tables before the first row runs. Elements of an initializer list
    // are const, so taking rows by value makes a copy whose entries can be passed on as non-const
    // references. A fatal gtest assertion inside a called function leaves only that function, so
    // it would not by itself stop the loop from going on to the next row.
    for (auto rows : {ring_rows(), arlo_rows(), august_rows(), eero_rows()})
        for (auto& row : rows) run_login_cloud_row(row);
}

}  // namespace
}  // namespace vorn::drivers_test
