// Notification service drivers: each posts to its service's real host name, which the cloud proxy
// tunnels to one loopback HTTPS service (ntfy, whose server is the user's, to a plain loopback
// one). The forms and JSON bodies are checked field by field; refusals, outages and the secrets in
// paths and headers too.
#include <gtest/gtest.h>

#include "tests/drivers/support/cloud_proxy.hpp"
#include "tests/drivers/support/outbound_rows.hpp"
#include "tests/drivers/support/test_ciphers.hpp"

namespace vorn::drivers_test {
namespace {

using Form = StampedState::Form;

// Builds a reply with a bare status and no body or content type. The rows that use it all expect
// that no request arrives: the handler field must hold something, but the 200 or 201 given there
// plays no part in the result.
DeviceReply empty_reply(unsigned status) { return DeviceReply{status, "", ""}; }

// Makes a handler that gives the same reply to whatever is asked, so a row with two calls, such as
// PushbulletPushesANote, is answered alike both times. It checks nothing itself; what the driver
// sent is compared with the requests listed in the row.
auto answer(DeviceReply reply) {
    // The reply is captured by copy because the handler is kept in a table and runs long after
    // this function has returned. A reference to the parameter would dangle by then.
    return [reply](const DeviceRequest&) { return reply; };
}

// The closing check of rows where the driver must stop before it reaches the service, because a
// needed value is missing or out of range or the service is out. On failure it prints the requests
// that did arrive.
auto nothing_sent = [](const std::vector<DeviceRequest>& seen) { EXPECT_TRUE(seen.empty()) << seen_lines(seen); };

// Gives no address, unlike ntfy() further down, so the driver has to go to its service's own host
// name, the one written at the end of each row. For the same reason the cloud rows ignore the
// string handed to their config function.
Json cloud_config(Json settings) { return Json{{"connection", {{"transport", "http"}}}, {"settings", std::move(settings)}}; }

using NotificationRow = ProxiedRow;

// Holds no state, so rows share nothing through the fixture. All that differs from one service to
// the next is in the row.
class NotificationDrivers : public ::testing::TestWithParam<NotificationRow> {};

TEST_P(NotificationDrivers, Send) { run_proxied_row(GetParam()); }

// ---- ifttt

const std::string kIftttKey = "iftttKey-Zq1";

// The fields go by position: name, driver, handler, config function, calls, expected requests,
// states, time stamps, events, log text, states that must stay unset, secrets that must not show,
// and a last check on the requests. Trailing fields can be dropped, but one skipped in the middle
// needs its {} or "", or the later values land in the wrong field. The outer braces add the host
// name and, for an outage, true. Note the refusal row: a trigger with an event and no values still
// posts a JSON object, an empty one.
const std::vector<NotificationRow> kIftttRows = {
    // Values not given are left out of the body; event and key are URL-encoded into the path.
    {{"IftttTriggersWithTheValuesGiven", "ifttt", answer(text_reply(200, "Congratulations! You've fired the door event")),
      [](const std::string&) { return cloud_config({{"webhookKey", kIftttKey}}); },
      {{"trigger", {{"event", "door open"}, {"value1", "front"}, {"value3", "7"}}}},
      {{"POST", "/trigger/door%20open/with/key/" + kIftttKey, Json{{"value1", "front"}, {"value3", "7"}}, std::nullopt,
        {{"content-type", "application/json"}}}},
      {}, {{"last.triggeredAt", Form::Iso}}, {}, "", {}, {kIftttKey}},
     "maker.ifttt.com"},
    {{"IftttRefusalIsLogged", "ifttt", answer(text_reply(401, R"({"errors":[{"message":"You sent an invalid key."}]})")),
      [](const std::string&) { return cloud_config({{"webhookKey", kIftttKey}}); }, {{"trigger", {{"event", "door"}}}},
      {{"POST", "/trigger/door/with/key/" + kIftttKey, Json::object()}}, {}, {}, {}, "trigger failed: HTTP 401",
      {"last.triggeredAt"}, {kIftttKey}},
     "maker.ifttt.com"},
    // The key sits in the address: an outage's error text must not carry it.
    {{"IftttOutageHidesTheKey", "ifttt", answer(empty_reply(200)),
      [](const std::string&) { return cloud_config({{"webhookKey", kIftttKey}}); }, {{"trigger", {{"event", "door"}}}}, {},
      {}, {}, {}, "trigger failed: ", {"last.triggeredAt"}, {kIftttKey}, nothing_sent},
     "maker.ifttt.com", true},
    {{"IftttNeedsAnEvent", "ifttt", answer(empty_reply(200)),
      [](const std::string&) { return cloud_config({{"webhookKey", kIftttKey}}); }, {{"trigger", {{"value1", "x"}}}}, {},
      {}, {}, {}, "webhookKey/event must both be set", {}, {}, nothing_sent},
     "maker.ifttt.com"},
};

// ---- pushbullet

const std::string kPushbulletToken = "o.pushbullet-Zq2";

// Unlike IFTTT's values, a title or body that is not given is still sent, as an empty string: the
// second sendNote has no parameters and must post both fields as "". The token travels in a
// header, not in the path. On a 401 the log gives only the HTTP status, not the service's error
// code, and last.sentAt stays unset.
const std::vector<NotificationRow> kPushbulletRows = {
    {{"PushbulletPushesANote", "pushbullet", answer(json_reply(R"({"iden": "ujpah72o0", "type": "note"})")),
      [](const std::string&) { return cloud_config({{"accessToken", kPushbulletToken}}); },
      {{"sendNote", {{"title", "Washer"}, {"body", "Done"}}}, {"sendNote", {}, 1}},
      {{"POST", "/v2/pushes", Json{{"type", "note"}, {"title", "Washer"}, {"body", "Done"}}, std::nullopt,
        {{"access-token", kPushbulletToken}, {"content-type", "application/json"}}},
       {"POST", "/v2/pushes", Json{{"type", "note"}, {"title", ""}, {"body", ""}}}},
      {}, {{"last.sentAt", Form::Iso}}},
     "api.pushbullet.com"},
    {{"PushbulletRefusalIsLogged", "pushbullet", answer(json_reply(R"({"error": {"code": "invalid_access_token"}})", 401)),
      [](const std::string&) { return cloud_config({{"accessToken", kPushbulletToken}}); },
      {{"sendNote", {{"title", "x"}}}}, {{"POST", "/v2/pushes"}}, {}, {}, {}, "sendNote failed: HTTP 401", {"last.sentAt"},
      {kPushbulletToken}},
     "api.pushbullet.com"},
};

// ---- pushover

const std::string kPushoverToken = "azGDORePK8gMaC0QOYAMyEEuzJnyUi";
// Treated as a secret just like the token: rows that check for leaks list both, since both travel
// in the same form body.
const std::string kPushoverUser = "uQiRzpo4DXghDmr9QzzfQu27cmVRsG";

// Shared by the whole Pushover table. The unnamed parameter is there only to fit the signature of
// a row's config function.
Json pushover(const std::string&) { return cloud_config({{"apiToken", kPushoverToken}, {"userKey", kPushoverUser}}); }

// The expected forms in the table begin with this. The two values are joined in as they are, which
// works because they hold only letters and digits; one with "+" or "&" would have to be
// URL-encoded here. It must stay below both constants and above the table, as constants in one
// source file are initialized in the order they are written.
const std::string kPushoverAuth = "token=" + kPushoverToken + "&user=" + kPushoverUser;

// Priority decides the form: 2 adds retry and expire, 1 is sent alone, and 0 is not sent at all. A
// missing title is left out of the form, yet the messageSent event carries it as "". For a
// failure, the service's errors are joined with ", " into one text used for both the event and the
// log; without any, the text falls back to the status, as in "HTTP 200". Form encoding writes a
// space as "+", where the IFTTT path has "%20".
const std::vector<NotificationRow> kPushoverRows = {
    // Emergency messages repeat every 60 s for an hour until acknowledged.
    {{"PushoverEmergencyAddsRetryAndExpire", "pushover", answer(json_reply(R"({"status": 1, "request": "r1"})")), pushover,
      {{"sendMessage", {{"message", "Water leak"}, {"title", "Basement"}, {"priority", 2}}}},
      {{"POST", "/1/messages.json", std::nullopt,
        kPushoverAuth + "&message=Water+leak&title=Basement&priority=2&retry=60&expire=3600",
        {{"content-type", "application/x-www-form-urlencoded;charset=UTF-8"}}}},
      {{"lastMessage", {}, "Water leak"}}, {{"lastSentAt", Form::UnixMs}},
      {{"messageSent", {{"title", "Basement"}, {"message", "Water leak"}}}}, "Pushover ready", {},
      {kPushoverToken, kPushoverUser}},
     "api.pushover.net"},
    {{"PushoverHighPriorityHasNoRetry", "pushover", answer(json_reply(R"({"status": 1})")), pushover,
      {{"sendMessage", {{"message", "Hi"}, {"priority", 1}, {"sound", "siren"}, {"url", "https://cam/1"}, {"urlTitle", "Cam"}}}},
      {{"POST", "/1/messages.json", std::nullopt,
        kPushoverAuth + "&message=Hi&priority=1&sound=siren&url=https%3A%2F%2Fcam%2F1&url_title=Cam"}},
      {}, {}, {{"messageSent", {{"title", ""}, {"message", "Hi"}}}}},
     "api.pushover.net"},
    {{"PushoverPriorityZeroIsLeftOut", "pushover", answer(json_reply(R"({"status": 1})")), pushover,
      {{"sendMessage", {{"message", "Hi"}, {"priority", 0}}}},
      {{"POST", "/1/messages.json", std::nullopt, kPushoverAuth + "&message=Hi"}}},
     "api.pushover.net"},
    {{"PushoverRefusalGivesTheServiceErrors", "pushover",
      answer(json_reply(R"({"user": "invalid", "errors": ["user identifier is not a valid user", "check it"], "status": 0})", 400)),
      pushover, {{"sendMessage", {{"message", "Hi"}}}}, {{"POST", "/1/messages.json"}}, {}, {},
      {{"sendFailed", {{"error", "user identifier is not a valid user, check it"}}}},
      "sendMessage failed: user identifier is not a valid user, check it", {"lastMessage", "lastSentAt"},
      {kPushoverToken, kPushoverUser}},
     "api.pushover.net"},
    // 200 with a status other than 1 is no success either.
    {{"PushoverStatusZeroIsAFailure", "pushover", answer(json_reply(R"({"status": 0})")), pushover,
      {{"sendMessage", {{"message", "Hi"}}}}, {{"POST", "/1/messages.json"}}, {}, {}, {{"sendFailed", {{"error", "HTTP 200"}}}},
      "", {"lastMessage"}},
     "api.pushover.net"},
    {{"PushoverOutageEmitsSendFailed", "pushover", answer(empty_reply(200)), pushover, {{"sendMessage", {{"message", "Hi"}}}},
      {}, {}, {}, {}, "sendMessage failed: ", {"lastMessage"}, {kPushoverToken, kPushoverUser},
      [](const std::vector<DeviceRequest>& seen) { EXPECT_TRUE(seen.empty()); }},
     "api.pushover.net", true},
    {{"PushoverNeedsAMessage", "pushover", answer(empty_reply(200)), pushover, {{"sendMessage", {{"title", "x"}}}}, {}, {},
      {}, {}, "sendMessage: message is required", {}, {}, nothing_sent},
     "api.pushover.net"},
};

// ---- telegram

const std::string kBotToken = "123456:AAZq-telegram_Secret";

// The chat id here is the default, used when a call names none. It is text and must reach the
// service as the JSON string "-100200", not as a number.
Json telegram(const std::string&) { return cloud_config({{"botToken", kBotToken}, {"chatId", "-100200"}}); }

// A text given as the number 5 is sent, and kept in lastMessage, as the string "5". The error text
// is the service's description when the answer has one, otherwise the status: the HTML page with
// 502 gives "HTTP 502". The outage row lists the token whole and also the part after its colon, so
// an error text that shows only that second half is caught too.
const std::vector<NotificationRow> kTelegramRows = {
    {{"TelegramSendsToTheDefaultChat", "telegram", answer(json_reply(R"({"ok": true, "result": {"message_id": 7}})")),
      telegram, {{"sendMessage", {{"text", "Alarm armed"}}}},
      {{"POST", "/bot" + kBotToken + "/sendMessage", Json{{"chat_id", "-100200"}, {"text", "Alarm armed"}}, std::nullopt,
        {{"content-type", "application/json"}}}},
      {{"lastMessage", {}, "Alarm armed"}}, {{"lastSentAt", Form::UnixMs}}, {{"messageSent", {{"text", "Alarm armed"}}}},
      "Telegram bot ready", {}, {kBotToken}},
     "api.telegram.org"},
    {{"TelegramChatOfTheCallWins", "telegram", answer(json_reply(R"({"ok": true, "result": {}})")), telegram,
      {{"sendMessage", {{"text", 5}, {"chatId", "42"}}}},
      {{"POST", "/bot" + kBotToken + "/sendMessage", Json{{"chat_id", "42"}, {"text", "5"}}}}, {{"lastMessage", {}, "5"}}},
     "api.telegram.org"},
    {{"TelegramRefusalGivesTheDescription", "telegram",
      answer(json_reply(R"({"ok": false, "error_code": 400, "description": "Bad Request: chat not found"})", 400)), telegram,
      {{"sendMessage", {{"text", "x"}}}}, {{"POST", "/bot" + kBotToken + "/sendMessage"}}, {}, {},
      {{"sendFailed", {{"error", "Bad Request: chat not found"}}}}, "sendMessage failed: Bad Request: chat not found",
      {"lastMessage", "lastSentAt"}, {kBotToken}},
     "api.telegram.org"},
    {{"TelegramAnswerThatIsNoJson", "telegram", answer(text_reply(502, "<html>Bad Gateway</html>", "text/html")), telegram,
      {{"sendMessage", {{"text", "x"}}}}, {{"POST", "/bot" + kBotToken + "/sendMessage"}}, {}, {},
      {{"sendFailed", {{"error", "HTTP 502"}}}}, "", {"lastMessage"}},
     "api.telegram.org"},
    // The token sits in the address: the outage's error text must not carry it.
    {{"TelegramOutageHidesTheToken", "telegram", answer(empty_reply(200)), telegram, {{"sendMessage", {{"text", "x"}}}}, {},
      {}, {}, {}, "sendMessage failed: ", {"lastMessage"}, {kBotToken, "AAZq-telegram_Secret"}, nothing_sent},
     "api.telegram.org", true},
    {{"TelegramNeedsAChat", "telegram", answer(empty_reply(200)),
      [](const std::string&) { return cloud_config({{"botToken", kBotToken}}); }, {{"sendMessage", {{"text", "x"}}}}, {}, {},
      {}, {}, "sendMessage: no chat ID given and no default chat ID configured", {}, {}, nothing_sent},
     "api.telegram.org"},
};

// ---- twilio

std::string basic(const std::string& user, const std::string& password) { return "Basic " + base64_text(user + ":" + password); }

// Both phone numbers start with "+", which the form must carry as "%2B": "+15550001" is expected
// as To=%2B15550001. A bare "+" in a form would be read as a space.
Json twilio(const std::string&) {
    // toNumber is only the default recipient. In the first row below, the second call names its
    // own "to", and that one must win.
    return cloud_config({{"accountSid", "AC0123"}, {"authToken", "twilioAuth-Zq3"}, {"fromNumber", "+15550002"},
                         {"toNumber", "+15550001"}});
}

// The account SID appears twice in a request, in the path and as the user name of the Basic
// header, while the auth token belongs in the header alone. A 201 counts as success here. A
// refusal is logged with the service's message if the body is JSON that has one; the plain-text
// 429 leaves just "HTTP 429".
const std::vector<NotificationRow> kTwilioRows = {
    {{"TwilioSendsTheFormUnderBasicAuth", "twilio", answer(json_reply(R"({"sid": "SM1", "status": "queued"})", 201)), twilio,
      {{"sendSms", {{"message", "Gate open"}}}, {"sendSms", {{"message", "B"}, {"to", "+15550009"}}, 1}},
      {{"POST", "/2010-04-01/Accounts/AC0123/Messages.json", std::nullopt, "To=%2B15550001&From=%2B15550002&Body=Gate+open",
        {{"authorization", basic("AC0123", "twilioAuth-Zq3")}, {"content-type", "application/x-www-form-urlencoded;charset=UTF-8"}}},
       {"POST", "/2010-04-01/Accounts/AC0123/Messages.json", std::nullopt, "To=%2B15550009&From=%2B15550002&Body=B"}},
      {}, {{"last.sentAt", Form::Iso}}, {}, "", {}, {"twilioAuth-Zq3"}},
     "api.twilio.com"},
    {{"TwilioRefusalGivesTheServiceMessage", "twilio",
      answer(json_reply(R"({"code": 21211, "message": "The 'To' number is not valid.", "status": 400})", 400)), twilio,
      {{"sendSms", {{"message", "x"}}}}, {{"POST", "/2010-04-01/Accounts/AC0123/Messages.json"}}, {}, {}, {},
      "sendSms failed: The 'To' number is not valid.", {"last.sentAt"}, {"twilioAuth-Zq3"}},
     "api.twilio.com"},
    {{"TwilioRateLimitWithoutJson", "twilio", answer(DeviceReply{429, "slow down", "text/plain", DeviceReply::Shape::Whole, true, {{"Retry-After", "30"}}}),
      twilio, {{"sendSms", {{"message", "x"}}}}, {{"POST", "/2010-04-01/Accounts/AC0123/Messages.json"}}, {}, {}, {},
      "sendSms failed: HTTP 429", {"last.sentAt"}},
     "api.twilio.com"},
    {{"TwilioNeedsARecipient", "twilio", answer(empty_reply(201)),
      [](const std::string&) {
          // The same settings without toNumber. The call gives no "to" either, so only the
          // recipient is missing, though the log line names all four values.
          return cloud_config({{"accountSid", "AC0123"}, {"authToken", "twilioAuth-Zq3"}, {"fromNumber", "+15550002"}});
      },
      {{"sendSms", {{"message", "x"}}}}, {}, {}, {}, {}, "accountSid/authToken/fromNumber/recipient must all be set", {}, {},
      nothing_sent},
     "api.twilio.com"},
};

// Joins the tables into one list so that a single suite runs them all. A table for a new service
// must be added to the loop below; otherwise it compiles but its rows never run.
std::vector<NotificationRow> cloud_rows() {
    std::vector<NotificationRow> rows;
    // Takes addresses so the tables are not copied just to loop over them. They must all have the
    // same type for the braced list to compile.
    for (auto* table : {&kIftttRows, &kPushbulletRows, &kPushoverRows, &kTelegramRows, &kTwilioRows})
        rows.insert(rows.end(), table->begin(), table->end());
    return rows;
}

// The row's name becomes the end of the test name, as in
// Rows/NotificationDrivers.Send/IftttNeedsAnEvent. GoogleTest accepts only letters, digits and
// underscores there and wants each name once per suite, so names must be unique across all the
// joined tables, hence the service name in front.
INSTANTIATE_TEST_SUITE_P(Rows, NotificationDrivers, ::testing::ValuesIn(cloud_rows()),
                         [](const auto& info) { return info.param.row.name; });

// ---- ntfy: the server is the user's own, here a plain loopback one

class NtfyDriver : public ::testing::TestWithParam<OutboundRow> {};

// These rows need no host name or outage flag, so they are plain OutboundRows, run without the
// proxy wrapper.
TEST_P(NtfyDriver, Send) { run_outbound_row(GetParam()); }

// The server's address goes under "connection", as it is part of the user's setup. Each row passes
// on the base address it is given, which lets the first one add a "/" to it.
Json ntfy(const std::string& base_url, Json settings) {
    return Json{{"connection", {{"transport", "http"}, {"baseUrl", base_url}}}, {"settings", std::move(settings)}};
}

// The message is the request body itself, as plain text; everything else travels in headers, with
// clickUrl sent as Click, and the topic becomes the path, "house alerts" giving /house%20alerts. A
// send without a message still posts, with an empty body. The list of bare names at the end of the
// second row's request holds headers that must be absent. Priority 5 is the highest allowed and
// goes out; 9 is refused before anything is sent.
const std::vector<OutboundRow> kNtfyRows = {
    // A server address ending in "/" sends to the same place as without it.
    {"NtfyPublishesWithEveryHeaderGiven", "ntfy", answer(json_reply(R"({"id": "x1", "event": "message"})")),
     [](const std::string& base) { return ntfy(base + "/", {{"topic", "house alerts"}, {"accessToken", "tk_ntfy-Zq4"}}); },
     {{"send", {{"message", "Smoke in the kitchen"}, {"title", "Smoke"}, {"priority", 5}, {"tags", "warning,fire"},
                {"clickUrl", "https://cam.local/1"}}}},
     {{"POST", "/house%20alerts", std::nullopt, "Smoke in the kitchen",
       {{"content-type", "text/plain; charset=utf-8"}, {"title", "Smoke"}, {"priority", "5"}, {"tags", "warning,fire"},
        {"click", "https://cam.local/1"}, {"authorization", "Bearer tk_ntfy-Zq4"}}}},
     {}, {{"last.sentAt", Form::Iso}}, {}, "", {}, {"tk_ntfy-Zq4"}},
    // Headers only for the values given: no Priority (the form's 3 is only a hint), no token.
    {"NtfySendsOnlyTheHeadersGiven", "ntfy", answer(json_reply("{}")),
     [](const std::string& base) { return ntfy(base, {{"topic", "t"}}); }, {{"send", {}}},
     {{"POST", "/t", std::nullopt, "", {}, {"priority", "title", "tags", "click", "authorization"}}}, {},
     {{"last.sentAt", Form::Iso}}},
    {"NtfyPriorityOutOfRangeIsNotSent", "ntfy", answer(json_reply("{}")),
     [](const std::string& base) { return ntfy(base, {{"topic", "t"}}); }, {{"send", {{"message", "x"}, {"priority", 9}}}},
     {}, {}, {}, {}, "send failed: priority must be a whole number from 1 to 5", {"last.sentAt"}, {}, nothing_sent},
    {"NtfyRateLimitIsLogged", "ntfy",
     answer(DeviceReply{429, R"({"code": 42901, "error": "limit reached"})", "application/json", DeviceReply::Shape::Whole, true,
                        {{"Retry-After", "60"}}}),
     [](const std::string& base) { return ntfy(base, {{"topic", "t"}, {"accessToken", "tk_ntfy-Zq4"}}); },
     {{"send", {{"message", "x"}}}}, {{"POST", "/t"}}, {}, {}, {}, "send failed: HTTP 429", {"last.sentAt"}, {"tk_ntfy-Zq4"}},
    {"NtfyNeedsATopic", "ntfy", answer(json_reply("{}")), [](const std::string& base) { return ntfy(base, Json::object()); },
     {{"send", {{"message", "x"}}}}, {}, {}, {}, {}, "No topic configured", {}, {}, nothing_sent},
};

// The prefix "Rows" can be used again because the suite is a different one. Here the row is the
// parameter itself, so its name is read directly, not through a wrapped row.
INSTANTIATE_TEST_SUITE_P(Rows, NtfyDriver, ::testing::ValuesIn(kNtfyRows), [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::drivers_test
