// Drivers with signed requests: each reaches its vendor's real host name through the cloud proxy
// (intellifire also its fireplace on a loopback server), and every signature is recomputed here
// from the vendor's recipe with the nonce and time read back from the request.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tests/drivers/support/cloud_proxy.hpp"
#include "tests/drivers/support/outbound_rows.hpp"
#include "tests/drivers/support/test_ciphers.hpp"

namespace vorn::drivers_test {
namespace {

// The reply is captured by value, so the returned responder owns its copy and can live in a row
// table long after the call. It ignores the request, so a row that needs different replies for
// different calls writes its own lambda instead.
auto answer(DeviceReply reply) {
    return [reply](const DeviceRequest&) { return reply; };
}

// The connection names no host, so the driver has to find the vendor's host by itself. The rows
// put the host name they expect after the row proper.
Json cloud_config(Json settings) { return Json{{"connection", {{"transport", "http"}}}, {"settings", std::move(settings)}}; }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lower(std::string text) {
    for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// regex_match has to cover the whole text, so 15 or 17 digits fail, and so do upper-case digits.
// Sixteen hex digits stand for 8 bytes.
bool is_nonce(const std::string& text) { return std::regex_match(text, std::regex("[0-9a-f]{16}")); }

// A time in ms from the last minute.
bool is_recent_ms(std::int64_t ms) { return ms <= unix_ms_now() && ms > unix_ms_now() - 60000; }
// The pattern is tested first, and && then keeps std::stoll away from empty or non-numeric text,
// on which it would throw. Thirteen digits also rule out a time given in seconds, which has ten
// digits today.
bool is_recent_ms(const std::string& text) {
    return std::regex_match(text, std::regex("[0-9]{13}")) && is_recent_ms(std::stoll(text));
}

// The fields of a URL-encoded form, in their order, decoded.
std::vector<std::pair<std::string, std::string>> form_fields(const std::string& body) {
    // Undoes form encoding: '+' becomes a space and %XX becomes one byte. The bound i + 2 < size
    // requires both digits to be there, so a cut-off "%4" at the end is copied as it stands.
    auto decode = [](const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+') out += ' ';
            else if (text[i] == '%' && i + 2 < text.size()) {
                // For "a%3Db", i is 1, the two digits "3D" give 61, which is '=', and i moves on
                // by 2. The loop's own ++i then lands on 'b'.
                out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else out += text[i];
        }
        return out;
    };
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t start = 0;
    // An empty body gives no fields. Because start may equal the size, a trailing '&' gives one
    // more, empty field: "a=1&" yields ("a", "1") and ("", ""), so a stray separator shows up in
    // the field count.
    while (start <= body.size() && !body.empty()) {
        auto end = body.find('&', start);
        auto part = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The split comes before the decoding, so an encoded '&' or '=' inside a value cannot cut
        // it. The first '=' divides name from value and later ones belong to the value, which
        // matters for base64 padding. A part without '=' is a name with an empty value.
        auto eq = part.find('=');
        fields.emplace_back(decode(part.substr(0, eq)), eq == std::string::npos ? "" : decode(part.substr(eq + 1)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return fields;
}

using SignedRow = ProxiedRow;

// The fixture holds no state of its own. A test case is nothing more than its row, so a new case
// needs a new table entry and no new test body.
class SignedRequestDrivers : public ::testing::TestWithParam<SignedRow> {};

TEST_P(SignedRequestDrivers, Converse) { run_proxied_row(GetParam()); }

// ---- aqara-cloud

const std::string kAqaraToken = "AccessTOKEN-Zq5";
// The token and this key mix upper and lower case on purpose of the check: a driver that
// lower-cased the key too, or left the token's capitals in the signed text, would produce a
// different signature.
const std::string kAqaraAppKey = "AppKEY-Zq6";

// The string argument goes unused because none of these settings depends on it. The subjectId has
// to match the one in aqara_set, or the expected bodies would differ from what the driver sends.
Json aqara(const std::string&) {
    return cloud_config({{"accessToken", kAqaraToken}, {"appId", "AppID1"}, {"keyId", "K.Id-2"}, {"appKey", kAqaraAppKey},
                         {"subjectId", "lumi.158D00"}});
}

// Sign = MD5 of the joined header texts lower-cased, then the app key as it is.
void check_aqara_signatures(const std::vector<DeviceRequest>& seen) {
    // The nonce and time are read back from the request, since they cannot be known beforehand.
    // Their form is checked first, so that a signature over an empty or stale value does not pass
    // just because it is consistent with itself.
    for (auto& req : seen) {
        EXPECT_TRUE(is_nonce(req.header("nonce"))) << req.header("nonce");
        EXPECT_TRUE(is_recent_ms(req.header("time"))) << req.header("time");
        // The order of the five parts is part of the recipe, as another order hashes to another
        // value. The capitals in the names do not matter here, since lower() turns "Accesstoken="
        // into "accesstoken=" before hashing.
        std::string joined = "Accesstoken=" + kAqaraToken + "&Appid=AppID1&Keyid=K.Id-2&Nonce=" + req.header("nonce") +
                             "&Time=" + req.header("time");
        EXPECT_EQ(req.header("sign"), hex_text(md5(lower(joined) + kAqaraAppKey)));
        EXPECT_EQ(req.header("accesstoken"), kAqaraToken);
        EXPECT_EQ(req.header("appid"), "AppID1");
        EXPECT_EQ(req.header("keyid"), "K.Id-2");
    }
}

// Json::array makes the single resource a list with one object in it. The value is text, so
// switching on sends "1" and not the number 1.
Json aqara_set(const std::string& resource, const std::string& value) {
    return Json{{"intent", "config.resource.set"},
                {"data", {{"subjectId", "lumi.158D00"}, {"resources", Json::array({{{"resourceId", resource}, {"value", value}}})}}}};
}

// turnOn and turnOff write "1" and "0" to resource 4.1.85 and set device.on, while setResource
// reports no state. A reply with a non-zero code is a failure even though it came over HTTP
// successfully: the error text takes the service's message, or the code if there is none, as in
// "Aqara API error 302". These tables copy the constants above while the program starts up, and
// initialisation follows the order of definition, so the constants have to stay above their table.
const std::vector<SignedRow> kAqaraRows = {
    {{"AqaraTurnOnSignsAndSetsTheState", "aqara-cloud", answer(json_reply(R"({"code": 0, "result": []})")), aqara,
      {{"turnOn", {}}, {"turnOff", {}, 1}},
      {{"POST", "/v3.0/open/api", aqara_set("4.1.85", "1")}, {"POST", "/v3.0/open/api", aqara_set("4.1.85", "0")}},
      {{"device.on", {}, true}, {"device.on", {}, false}}, {}, {}, "", {}, {kAqaraToken, kAqaraAppKey},
      check_aqara_signatures},
     "open-usa.aqara.com"},
    {{"AqaraSetResourceSetsNoState", "aqara-cloud", answer(json_reply(R"({"code": 0, "result": []})")), aqara,
      {{"setResource", {{"resourceId", "14.1.85"}, {"value", "50"}}}}, {{"POST", "/v3.0/open/api", aqara_set("14.1.85", "50")}},
      {}, {}, {}, "", {"device.on"}, {}, check_aqara_signatures},
     "open-usa.aqara.com"},
    {{"AqaraRefusalGivesTheServiceMessage", "aqara-cloud",
      answer(json_reply(R"({"code": 108, "message": "Token invalid", "result": null})")), aqara, {{"turnOff", {}}},
      {{"POST", "/v3.0/open/api"}}, {}, {}, {}, "turnOff failed: Token invalid", {"device.on"}, {kAqaraToken, kAqaraAppKey}},
     "open-usa.aqara.com"},
    {{"AqaraRefusalWithoutMessageGivesTheCode", "aqara-cloud", answer(json_reply(R"({"code": 302})")), aqara,
      {{"setResource", {{"resourceId", "4.1.85"}, {"value", "1"}}}}, {{"POST", "/v3.0/open/api"}}, {}, {}, {},
      "setResource failed: Aqara API error 302"},
     "open-usa.aqara.com"},
    {{"AqaraRateLimitIsAFailure", "aqara-cloud",
      answer(DeviceReply{429, "Too Many Requests", "text/plain", DeviceReply::Shape::Whole, true, {{"Retry-After", "5"}}}), aqara,
      {{"turnOn", {}}}, {{"POST", "/v3.0/open/api"}}, {}, {}, {}, "turnOn failed: HTTP 429", {"device.on"}},
     "open-usa.aqara.com"},
    {{"AqaraOutageIsAFailure", "aqara-cloud", answer(json_reply("{}")), aqara, {{"turnOn", {}}}, {}, {}, {}, {},
      "turnOn failed: ", {"device.on"}, {kAqaraToken, kAqaraAppKey}},
     "open-usa.aqara.com", true},
};

// ---- switchbot

const std::string kSwitchBotToken = "sbToken-Zq7";
const std::string kSwitchBotSecret = "sbSecret-Zq8";

// The deviceId is also part of kSwitchBotStatus and of the command paths in the rows, so the two
// have to change together.
Json switchbot(const std::string&) {
    return cloud_config({{"token", kSwitchBotToken}, {"secret", kSwitchBotSecret}, {"deviceId", "C271111EC0AB"}});
}

// The argument is spliced in as raw JSON, so it has to be a complete JSON value: "{}" gives
// {"statusCode": 100, "body": {}, "message": "success"}. Status code 100 is the service's success,
// separate from the HTTP status.
DeviceReply switchbot_reply(const std::string& body) {
    return json_reply(R"({"statusCode": 100, "body": )" + body + R"(, "message": "success"})");
}

// sign = base64(HMAC-SHA256(secret, token + t + nonce)), with a fresh nonce on every request.
void check_switchbot_signatures(const std::vector<DeviceRequest>& seen) {
    // The set spans the whole row, so a nonce repeated between a poll and a later command is found
    // as well.
    std::set<std::string> nonces;
    for (auto& req : seen) {
        EXPECT_EQ(req.header("authorization"), kSwitchBotToken);
        EXPECT_TRUE(is_nonce(req.header("nonce"))) << req.header("nonce");
        EXPECT_TRUE(is_recent_ms(req.header("t"))) << req.header("t");
        // The three texts are joined without separators, and t is used as the header text exactly
        // as received. The raw digest bytes go into base64; encoding their hex form would give
        // another, longer text.
        EXPECT_EQ(req.header("sign"),
                  base64_text(hmac_sha256_digest(kSwitchBotSecret, kSwitchBotToken + req.header("t") + req.header("nonce"))));
        EXPECT_EQ(req.header("content-type"), "application/json");
        nonces.insert(req.header("nonce"));
    }
    // A set drops duplicates, so five requests that share one nonce between two of them leave four
    // entries against five requests.
    EXPECT_EQ(nonces.size(), seen.size()) << "a nonce was used twice";
}

// The parameter and the command type are the same for turnOn and press, so the command name alone
// tells the two bodies apart.
Json switchbot_command(const std::string& command) {
    return Json{{"command", command}, {"parameter", "default"}, {"commandType", "command"}};
}

const std::string kSwitchBotStatus = "/v1.1/devices/C271111EC0AB/status";

// The first row's device reports "off" on each read, so device.on ends up false even after turnOn:
// the state follows the reading and not the command. The count beside an action matches the
// requests that come before it: one read precedes turnOn, and three requests precede press.
// Listing devices works without a deviceId, and then no status read is expected. The listing keeps
// id, name and type and drops the hub's id.
const std::vector<SignedRow> kSwitchBotRows = {
    // Read at connect, then a command and the read after it.
    {{"SwitchBotCommandsThenReads", "switchbot",
      [](const DeviceRequest& req) {
          // A read gets a status body, while a command gets an empty one that still counts as
          // success.
          return switchbot_reply(req.method == "GET" ? R"({"deviceId": "C271111EC0AB", "power": "off"})" : "{}");
      },
      switchbot, {{"turnOn", {}, 1}, {"press", {}, 3}},
      {{"GET", kSwitchBotStatus},
       {"POST", "/v1.1/devices/C271111EC0AB/commands", switchbot_command("turnOn")},
       {"GET", kSwitchBotStatus},
       {"POST", "/v1.1/devices/C271111EC0AB/commands", switchbot_command("press")},
       {"GET", kSwitchBotStatus}},
      {{"device.on", {}, false}}, {}, {}, "", {}, {kSwitchBotToken, kSwitchBotSecret}, check_switchbot_signatures, 1},
     "api.switch-bot.com"},
    // Every poll is signed afresh. The clock runs 15 times faster: the minute's poll comes after
    // 4 s, while each request keeps a limit of its own of a good half second.
    {{"SwitchBotPollsEveryMinuteWithFreshNonces", "switchbot", answer(switchbot_reply(R"({"power": "on"})")), switchbot, {},
      {{"GET", kSwitchBotStatus}, {"GET", kSwitchBotStatus}}, {{"device.on", {}, true}}, {}, {}, "", {}, {},
      check_switchbot_signatures, 0, 15},
     "api.switch-bot.com"},
    {{"SwitchBotListsDevices", "switchbot",
      answer(switchbot_reply(R"({"deviceList": [{"deviceId": "A1", "deviceName": "Blinds", "deviceType": "Curtain",
                                 "hubDeviceId": "H"}], "infraredRemoteList": []})")),
      [](const std::string&) { return cloud_config({{"token", kSwitchBotToken}, {"secret", kSwitchBotSecret}}); },
      {{"discoverDevices", {}}}, {{"GET", "/v1.1/devices"}},
      {{"discovery.devices", {}, Json::array({{{"id", "A1"}, {"name", "Blinds"}, {"type", "Curtain"}}})}}, {}, {}, "", {}, {},
      check_switchbot_signatures, 0, 1, 1},
     "api.switch-bot.com"},
    {{"SwitchBotRefusedCommandIsLogged", "switchbot",
      [](const DeviceRequest& req) {
          // The read has to succeed so that the command is the one thing refused. The refusal sits
          // in the reply's statusCode, 161 instead of 100, which the driver has to look at beyond
          // the HTTP status.
          if (req.method == "GET") return switchbot_reply(R"({"power": "on"})");
          return json_reply(R"({"statusCode": 161, "body": {}, "message": "device offline"})");
      },
      switchbot, {{"turnOff", {}}}, {{"GET", kSwitchBotStatus}, {"POST", "/v1.1/devices/C271111EC0AB/commands"}}, {}, {}, {},
      "turnOff failed: device offline", {}, {}, {}, 1, 1, 2},
     "api.switch-bot.com"},
    {{"SwitchBotUnauthorisedPollIsLogged", "switchbot", answer(json_reply(R"({"message": "Unauthorized"})", 401)), switchbot,
      {}, {{"GET", kSwitchBotStatus}}, {}, {}, {}, "Refresh failed: HTTP 401: Unauthorized", {"device.on"},
      {kSwitchBotToken, kSwitchBotSecret}},
     "api.switch-bot.com"},
};

// ---- ewelink

const std::string kEwelinkSecret = "ewSecret-Zq9";

// The settings hold a refresh token but no access token, so the driver has to obtain one before
// its first command. Starting at rt-1 fixes the token numbers that the rows expect.
Json ewelink(const std::string&) {
    return cloud_config({{"appId", "APPID42"}, {"appSecret", kEwelinkSecret}, {"refreshToken", "rt-1"}, {"deviceId", "1000abcd"}});
}

Json ewelink_switch(const std::string& state) {
    return Json{{"type", 1}, {"id", "1000abcd"}, {"params", {{"switch", state}}}};
}

// The token request is signed over its body as sent: "Sign " + base64(HMAC-SHA256(secret, body)).
void check_ewelink_signatures(const std::vector<DeviceRequest>& seen) {
    // The app id is required on both kinds of request, the signature on the refresh alone. Device
    // calls carry a bearer token instead, which the rows check where it matters. Hashing req.body
    // as received makes the result independent of key order and spacing in the JSON.
    for (auto& req : seen) {
        EXPECT_EQ(req.header("x-ck-appid"), "APPID42");
        if (req.path == "/v2/user/refresh")
            EXPECT_EQ(req.header("authorization"), "Sign " + base64_text(hmac_sha256_digest(kEwelinkSecret, req.body)));
    }
}

// Refresh tokens rotate: rt-N gives the access token at-N and the next refresh token rt-N+1.
// The service takes only the newest access token, and only once.
DeviceReply ewelink_service(const DeviceRequest& req) {
    if (req.path == "/v2/user/refresh") {
        auto rt = Json::parse(req.body, nullptr, false).value("rt", "");
        // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
        // test. "rt-1" gives n = "1", hence at-1 and rt-2. A token of another form gives at-x,
        // which no device call accepts.
        auto n = rt.rfind("rt-", 0) == 0 ? rt.substr(3) : "x";
        return json_reply(R"({"error": 0, "msg": "", "data": {"at": "at-)" + n + R"(", "rt": "rt-)" +
                          std::to_string(std::atoi(n.c_str()) + 1) + R"("}})");
    }
    // The one accepted token is at-2. A driver that starts from rt-1 therefore gets at-1, is
    // refused with error 401, refreshes with rt-2 and succeeds with at-2. Had it sent rt-1 again,
    // it would get at-1 again and stay refused.
    if (req.header("authorization") == "Bearer at-2") return json_reply(R"({"error": 0, "msg": "", "data": {}})");
    return json_reply(R"({"error": 401, "msg": "token expired", "data": {}})");
}

// Error 401 on a device call leads to a refresh and one repeat, whereas 401 on the refresh itself
// ends the action after a single request. In every row where the command fails, device.on is named
// among the states that must not appear.
const std::vector<SignedRow> kEwelinkRows = {
    // The first token has run out: a new one comes from the rotated refresh token, and the
    // command is repeated once.
    {{"EwelinkSignsInWithTheNewestRefreshToken", "ewelink", ewelink_service, ewelink, {{"turnOn", {}}},
      {{"POST", "/v2/user/refresh", Json{{"rt", "rt-1"}}, std::nullopt, {{"content-type", "application/json"}}},
       {"POST", "/v2/device/thing/status", ewelink_switch("on"), std::nullopt, {{"authorization", "Bearer at-1"}}},
       {"POST", "/v2/user/refresh", Json{{"rt", "rt-2"}}},
       {"POST", "/v2/device/thing/status", ewelink_switch("on"), std::nullopt, {{"authorization", "Bearer at-2"}}}},
      {{"device.on", {}, true}}, {}, {}, "", {}, {kEwelinkSecret, "rt-1"}, check_ewelink_signatures, 0, 1, 4},
     "us-apia.coolkit.cc"},
    // A refusal is no switch: the state keeps what it was.
    {{"EwelinkRefusedCommandLeavesTheState", "ewelink",
      [](const DeviceRequest& req) {
          // This refresh reply brings no new refresh token. The second turnOff is still expected
          // to go out under at-1 without another refresh, which makes three requests in total.
          if (req.path == "/v2/user/refresh") return json_reply(R"({"error": 0, "data": {"at": "at-1"}})");
          // Error 4002 refuses the command and not the token, so neither a new sign-in nor a
          // repeat is expected.
          return json_reply(R"({"error": 4002, "msg": "device offline", "data": {}})");
      },
      ewelink, {{"turnOff", {}}, {"turnOff", {}, 2}},
      {{"POST", "/v2/user/refresh"},
       {"POST", "/v2/device/thing/status", ewelink_switch("off")},
       {"POST", "/v2/device/thing/status", ewelink_switch("off"), std::nullopt, {{"authorization", "Bearer at-1"}}}},
      {}, {}, {}, "Command failed: device offline (error 4002)", {"device.on"}, {}, {}, 0, 1, 3},
     "us-apia.coolkit.cc"},
    {{"EwelinkRefusedRefreshTokenAsksForANewOne", "ewelink",
      answer(json_reply(R"({"error": 401, "msg": "refresh token expired", "data": {}})")), ewelink, {{"turnOn", {}}},
      {{"POST", "/v2/user/refresh"}}, {}, {}, {}, "Auth failed: the refresh token was refused (refresh token expired)",
      {"device.on"}, {kEwelinkSecret, "rt-1"}, {}, 0, 1, 1},
     "us-apia.coolkit.cc"},
    {{"EwelinkOutageIsLogged", "ewelink", ewelink_service, ewelink, {{"turnOn", {}}}, {}, {}, {}, {}, "Auth failed: ",
      {"device.on"}, {kEwelinkSecret, "rt-1"}},
     "us-apia.coolkit.cc", true},
};

// ---- meross

const std::string kMerossSecret = "9Lj3NoTs9Ev3PhJp";
const std::string kMerossPassword = "merossPw-Zq10";

// Channel 2 is set so that a driver which ignored the setting and switched a fixed channel would
// fail the payload comparison.
Json meross(const std::string&) {
    return cloud_config({{"email", "me@example.com"}, {"password", kMerossPassword}, {"deviceUuid", "uuid-1"}, {"channel", 2}});
}

// The form is timestamp, nonce, sign, params in this order; sign = MD5(secret + timestamp +
// nonce + params); params is base64 of the call's JSON. Returns the call's parameters.
Json meross_params(const DeviceRequest& req) {
    // EXPECT_EQ does not leave the function, and ASSERT_EQ cannot be used in one that returns a
    // value. The explicit return therefore guards the indexing below, and the null it gives back
    // differs from any object a caller compares it with.
    auto fields = form_fields(req.body);
    EXPECT_EQ(fields.size(), 4u) << req.body;
    if (fields.size() != 4) return nullptr;
    // Joining the four names checks their spelling and their order in one comparison.
    EXPECT_EQ(fields[0].first + fields[1].first + fields[2].first + fields[3].first, "timestampnoncesignparams");
    EXPECT_TRUE(is_recent_ms(fields[0].second)) << fields[0].second;
    EXPECT_TRUE(is_nonce(fields[1].second)) << fields[1].second;
    // The signature covers params in its base64 form, after URL decoding. A '+' of the base64 text
    // has to travel as %2B: sent bare it would decode to a space here and the MD5 would not match.
    EXPECT_EQ(fields[2].second, hex_text(md5(kMerossSecret + fields[0].second + fields[1].second + fields[3].second)));
    EXPECT_EQ(req.header("content-type"), "application/x-www-form-urlencoded;charset=UTF-8");
    // Parsing without exceptions turns broken JSON into a discarded value, so the caller's
    // comparison fails instead of the test ending in an exception.
    return Json::parse(from_base64_text(fields[3].second), nullptr, false);
}

// Paths other than sign-in and device list, the publish call among them, get a plain success with
// empty data. The rows wrap this responder when they need a single call to fail.
DeviceReply meross_service(const DeviceRequest& req) {
    if (req.path == "/v1/Auth/signIn") return json_reply(R"({"apiStatus": 0, "data": {"token": "tok-1", "key": "k"}})");
    if (req.path == "/v1/Device/devList")
        return json_reply(R"({"apiStatus": 0, "data": [{"uuid": "u1", "devName": "Lamp", "onlineStatus": 1}]})");
    return json_reply(R"({"apiStatus": 0, "data": {}})");
}

// Expects a turnOff as the first command, since the payload has to hold onoff 0 for channel 2.
// Sign-in must come first and without an authorization header, as there is no token yet; the
// publish then uses the token from that reply.
void check_meross_calls(const std::vector<DeviceRequest>& seen) {
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(meross_params(seen[0]), (Json{{"email", "me@example.com"}, {"password", kMerossPassword}}));
    EXPECT_FALSE(seen[0].has("authorization"));
    auto publish = meross_params(seen[1]);
    EXPECT_EQ(seen[1].header("authorization"), "Basic tok-1");
    EXPECT_EQ(publish["payload"], (Json{{"togglex", {{"channel", 2}, {"onoff", 0}}}}));
    auto header = publish["header"];
    // The message id and the time differ from run to run, so they are checked by form and then
    // erased. What remains is compared as a whole, which also catches a missing or additional
    // header field.
    EXPECT_TRUE(is_nonce(header.value("messageId", ""))) << header.dump();
    EXPECT_TRUE(header["timestamp"].is_number_integer() && is_recent_ms(header["timestamp"].get<std::int64_t>())) << header.dump();
    header.erase("messageId");
    header.erase("timestamp");
    EXPECT_EQ(header, (Json{{"method", "SET"}, {"namespace", "Appliance.Control.ToggleX"}, {"payloadVersion", 1}, {"sign", ""}}));
}

// Three requests for two commands show that the token is kept: sign-in, publish, publish. The
// device list call has to carry an empty parameter object, and its result keeps uuid and name but
// not the online status. A refused sign-in stops the action before any publish.
const std::vector<SignedRow> kMerossRows = {
    // Channel 2 of a strip turned off; the second command needs no new sign-in.
    {{"MerossSignsInOnceThenToggles", "meross", meross_service, meross, {{"turnOff", {}}, {"turnOn", {}, 2}},
      {{"POST", "/v1/Auth/signIn"}, {"POST", "/v1/Device/uuid-1/publish"}, {"POST", "/v1/Device/uuid-1/publish"}}, {}, {}, {},
      "", {"discovery.devices"}, {kMerossPassword},
      [](const std::vector<DeviceRequest>& seen) {
          // A failed ASSERT inside check_meross_calls returns from that function alone, so the
          // count is asserted again here before seen[2] is read.
          check_meross_calls(seen);
          ASSERT_EQ(seen.size(), 3u);
          EXPECT_EQ(meross_params(seen[2])["payload"], (Json{{"togglex", {{"channel", 2}, {"onoff", 1}}}}));
      }},
     "iot.meross.com"},
    {{"MerossListsDevices", "meross", meross_service, meross, {{"discoverDevices", {}}},
      {{"POST", "/v1/Auth/signIn"}, {"POST", "/v1/Device/devList", std::nullopt, std::nullopt, {{"authorization", "Basic tok-1"}}}},
      {{"discovery.devices", {}, Json::array({{{"uuid", "u1"}, {"name", "Lamp"}}})}}, {}, {}, "", {}, {},
      [](const std::vector<DeviceRequest>& seen) { EXPECT_EQ(meross_params(seen.at(1)), Json::object()); }, 0, 1, 2},
     "iot.meross.com"},
    {{"MerossRefusedSignInEndsTheAction", "meross",
      answer(json_reply(R"({"apiStatus": 1004, "info": "Wrong email or password", "data": {}})")), meross, {{"turnOn", {}}},
      {{"POST", "/v1/Auth/signIn"}}, {}, {}, {}, "Login failed: Wrong email or password", {}, {kMerossPassword}, {}, 0, 1, 1},
     "iot.meross.com"},
    // A session the service no longer knows gets one new sign-in and one repeat.
    {{"MerossSignsInAgainWhenTheTokenRanOut", "meross",
      [publishes = std::make_shared<int>(0)](const DeviceRequest& req) {
          // The lambda is const and may be copied, so the counter lives behind a shared pointer
          // that its copies have in common. The path test comes first, so sign-ins do not count.
          // The first publish sees 0 and is refused, the second sees 1 and passes.
          if (req.path == "/v1/Device/uuid-1/publish" && (*publishes)++ == 0)
              return json_reply(R"({"apiStatus": 1019, "info": "token expired"})");
          return meross_service(req);
      },
      meross, {{"turnOff", {}}},
      {{"POST", "/v1/Auth/signIn"}, {"POST", "/v1/Device/uuid-1/publish"}, {"POST", "/v1/Auth/signIn"},
       {"POST", "/v1/Device/uuid-1/publish"}},
      {}, {}, {}, "", {}, {kMerossPassword}, {}, 0, 1, 4},
     "iot.meross.com"},
    {{"MerossRefusedCommandGivesTheStatus", "meross",
      [](const DeviceRequest& req) {
          // Sign-in has to work for the publish to be reached. The refusal carries no info text,
          // so the error falls back to the bare status number.
          if (req.path == "/v1/Auth/signIn") return meross_service(req);
          return json_reply(R"({"apiStatus": 1030})");
      },
      meross, {{"turnOn", {}}}, {{"POST", "/v1/Auth/signIn"}, {"POST", "/v1/Device/uuid-1/publish"}}, {}, {}, {},
      "Command failed: Meross API error 1030"},
     "iot.meross.com"},
};

// Copies the rows into one list, table by table. A new vendor's table has to be added to this
// list, or its rows would compile without being run.
std::vector<SignedRow> signed_rows() {
    std::vector<SignedRow> rows;
    for (auto* table : {&kAqaraRows, &kSwitchBotRows, &kEwelinkRows, &kMerossRows}) rows.insert(rows.end(), table->begin(), table->end());
    return rows;
}

// GoogleTest takes the row's name as part of the test name, so it must be unique over the joined
// tables and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, SignedRequestDrivers, ::testing::ValuesIn(signed_rows()),
                         [](const auto& info) { return info.param.row.name; });

// ---- intellifire: the vendor's cloud once for the key, then the fireplace itself

const std::string kFireplaceKey = "00112233445566778899aabbccddeeff";
// Hex text like the key: its 16 digits stand for the 8 bytes that go into the hash.
const std::string kChallenge = "0a0b0c0d0e0f1011";
const std::string kFirePassword = "firePw-Zq11";

// Login is answered before the cookie check because it is what hands out the cookie. Later calls
// must return exactly "s=abc123", without the Path and HttpOnly attributes. The location id has to
// come from the previous reply, and the wanted fireplace is listed second, so a driver that took
// the first entry would end up with the wrong key and user.
DeviceReply intellifire_cloud(const DeviceRequest& req) {
    if (req.path == "/a/login") return DeviceReply{204, "", "", DeviceReply::Shape::Whole, true, {{"Set-Cookie", "s=abc123; Path=/; HttpOnly"}}};
    if (req.header("cookie") != "s=abc123") return text_reply(403, "no session");
    if (req.path == "/a/enumlocations") return json_reply(R"({"locations": [{"location_id": "L1", "name": "Home"}]})");
    if (req.target == "/a/enumfireplaces?location_id=L1")
        return json_reply(R"({"fireplaces": [{"serial": "OTHER", "api_key": "ffff", "user_id": "U1"},
                                             {"serial": "SER9", "api_key": ")" + kFireplaceKey + R"(", "user_id": "U9"}]})");
    return text_reply(404, "");
}

DeviceReply fireplace(const DeviceRequest& req) {
    if (req.path == "/poll") return json_reply(R"({"power": "1", "height": "2", "fanspeed": "0"})");
    // The challenge ends in a newline which fireplace_answer leaves out of its hash, so the driver
    // has to strip it before using the text.
    if (req.path == "/get_challenge") return text_reply(200, kChallenge + "\n");
    if (req.path == "/post") return text_reply(204, "");
    return text_reply(404, "");
}

// hex(SHA-256(key + SHA-256(key + challenge + payload))), key and challenge as bytes.
std::string fireplace_answer(const std::string& command, const std::string& value) {
    // The payload for powerOff is "post:command=power&value=0"; the user is not part of it. The
    // inner digest is appended to the key as raw bytes, and the outer one alone is written as hex.
    std::string key = hex(kFireplaceKey), challenge = hex(kChallenge);
    std::string payload = "post:command=" + command + "&value=" + value;
    return hex_text(sha256_digest(key + sha256_digest(key + challenge + payload)));
}

// Members are built in this order and destroyed in reverse. The driver comes last because its
// settings need place.host(), and so that both servers are up before it starts and still there
// while it shuts down.
struct IntelliFire {
    CloudProxy cloud;
    HttpDevice place;
    RunningDriver driver;
    explicit IntelliFire(std::string serial, HttpDevice::Responder cloud_answers = intellifire_cloud)
        : cloud(std::move(cloud_answers)),
          place(fireplace),
          driver("intellifire", Json{{"connection", {{"transport", "http"}, {"host", place.host()}}},
                                     {"settings", {{"email", "me@example.com"}, {"password", kFirePassword}, {"serial", serial}}}}) {}
};

TEST(IntelliFireDriver, PollsTheFireplaceAtConnect) {
    IntelliFire f("SER9");
    // The state is the poll reply written again as compact JSON, without the spaces the fireplace
    // sent, and its numbers stay text.
    expect_state(f.driver.events, {"status.raw", {}, R"({"power":"1","height":"2","fanspeed":"0"})"});
    // Polling needs no key, so the cloud is left alone until a command asks for one.
    EXPECT_TRUE(f.cloud.service().requests().empty());
}

TEST(IntelliFireDriver, LearnsTheKeyOnceThenAnswersEachChallenge) {
    IntelliFire f("SER9");
    // Waiting for the first poll shows that the driver already talks to the fireplace before
    // commands are sent.
    ASSERT_TRUE(f.place.wait_count("GET /poll", 1));
    ASSERT_TRUE(f.driver.call("setFlameHeight", {{"height", 3}}).ok);
    // An ok from call() does not mean the command has arrived, so the test waits for the POST
    // itself. Waiting before the next call also fixes the order of the two.
    ASSERT_TRUE(f.place.wait_count("POST /post", 1)) << describe(f.place.requests());
    ASSERT_TRUE(f.driver.call("powerOff").ok);
    ASSERT_TRUE(f.place.wait_count("POST /post", 2)) << describe(f.place.requests());
    f.driver.call("__no_such_action");

    auto cloud = f.cloud.service().requests();
    ASSERT_EQ(cloud.size(), 3u) << describe(cloud);  // one sign-in for both commands
    EXPECT_EQ(cloud[0].method + " " + cloud[0].target, "POST /a/login");
    // The '@' has to be encoded as %40. The password consists of letters, digits and a hyphen,
    // which form encoding leaves alone, so it can be appended as it is.
    EXPECT_EQ(cloud[0].body, "username=me%40example.com&password=" + kFirePassword);
    EXPECT_EQ(cloud[0].header("host"), "iftapi.net");
    EXPECT_EQ(cloud[1].target, "/a/enumlocations");
    EXPECT_EQ(cloud[2].target, "/a/enumfireplaces?location_id=L1");

    // Both entries are checked before they are dereferenced below. The flame height comes first
    // because its POST was awaited before powerOff was called.
    auto first = f.place.next("POST /post");
    auto second = f.place.next("POST /post");
    ASSERT_TRUE(first && second);
    // The user is U9, the one listed with serial SER9. The response can match only if the key and
    // the challenge were both decoded to bytes.
    EXPECT_EQ(first->body, "command=flame_height&value=3&user=U9&response=" + fireplace_answer("flame_height", "3"));
    EXPECT_EQ(first->header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(second->body, "command=power&value=0&user=U9&response=" + fireplace_answer("power", "0"));
    // The key is kept between commands but the challenge is not: two commands need two challenges.
    EXPECT_EQ(f.place.count("GET /get_challenge"), 2u);
    expect_never_shown(f.driver.events, kFirePassword);
    expect_never_shown(f.driver.events, kFireplaceKey);
    for (auto& e : f.driver.events.errors()) ADD_FAILURE() << e.where << ": " << e.message;
}

// Commands called together wait for one lookup of the key rather than each signing in.
TEST(IntelliFireDriver, CommandsCalledTogetherSignInOnce) {
    IntelliFire f("SER9");
    ASSERT_TRUE(f.driver.call("powerOn").ok);
    // Unlike the test above, nothing is awaited between the two calls, so the second can arrive
    // while the key is still being looked up.
    ASSERT_TRUE(f.driver.call("setFanSpeed", {{"speed", 2}}).ok);
    ASSERT_TRUE(f.place.wait_count("POST /post", 2)) << describe(f.place.requests());
    f.driver.call("__no_such_action");
    EXPECT_EQ(f.cloud.service().count("POST /a/login"), 1u);
    EXPECT_EQ(f.cloud.service().count("GET /a/enumfireplaces"), 1u);
}

TEST(IntelliFireDriver, UnknownSerialLeavesCommandsImpossible) {
    IntelliFire f("NOPE");
    // The call is accepted although the command cannot be carried out; the failure shows in the
    // log. With no key there is nothing to answer a challenge with, so none is requested.
    ASSERT_TRUE(f.driver.call("powerOn").ok);
    EXPECT_TRUE(f.driver.events.wait_log("Could not resolve fireplace control key - check email/password/serial"));
    f.driver.call("__no_such_action");
    EXPECT_EQ(f.place.count("POST /post"), 0u);
    EXPECT_EQ(f.place.count("GET /get_challenge"), 0u);
}

TEST(IntelliFireDriver, RefusedSignInLeavesCommandsImpossible) {
    IntelliFire f("SER9", [](const DeviceRequest&) { return text_reply(401, "bad login"); });
    ASSERT_TRUE(f.driver.call("powerOn").ok);
    EXPECT_TRUE(f.driver.events.wait_log("Could not resolve fireplace control key"));
    f.driver.call("__no_such_action");
    // One request means that after the refused login the driver neither asked for locations nor
    // tried again.
    EXPECT_EQ(f.cloud.service().requests().size(), 1u);
    EXPECT_EQ(f.place.count("POST /post"), 0u);
    expect_never_shown(f.driver.events, kFirePassword);
}

// A fan speed the fireplace has no setting for is refused before anything is sent.
TEST(IntelliFireDriver, FanSpeedOutOfRangeIsNotSent) {
    IntelliFire f("SER9");
    ASSERT_TRUE(f.driver.call("setFanSpeed", {{"speed", 7}}).ok);
    EXPECT_TRUE(f.driver.events.wait_log("fan_speed failed: speed must be a whole number from 0 to 4"));
    f.driver.call("__no_such_action");
    // The range is checked before the key lookup, so the value 7 does not even cause a sign-in.
    EXPECT_TRUE(f.cloud.service().requests().empty());
    EXPECT_EQ(f.place.count("POST /post"), 0u);
}

}  // namespace
}  // namespace vorn::drivers_test
