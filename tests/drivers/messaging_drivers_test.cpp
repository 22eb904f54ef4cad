// Messaging and webhook drivers against a loopback server standing for the webhook address or
// homeserver: the bodies they post field by field, the service's refusals, and addresses and
// secrets that must never be followed or shown.
#include <gtest/gtest.h>

#include "tests/drivers/support/outbound_rows.hpp"

namespace vorn::drivers_test {
namespace {

using Form = StampedState::Form;

// An empty fixture: what varies is in the OutboundRow. Unlike a fixture with one instantiation per
// service, this one gets its rows joined by all_rows, so they share a single name space.
class MessagingDrivers : public ::testing::TestWithParam<OutboundRow> {};

// The row alone decides what is sent and checked, so a change in run_outbound_row affects the four
// drivers together.
TEST_P(MessagingDrivers, Send) { run_outbound_row(GetParam()); }

// A reply with a status and no text. It serves both as success (204 for Discord) and as a refusal
// without a reason, where the driver has nothing but the status to report, as in "HTTP 500".
DeviceReply empty_reply(unsigned status) { return DeviceReply{status, "", ""}; }

// Makes a handler that gives the same reply to every request, whatever its path or method. The
// reply is captured by value because the parameter is gone by the time the handler is called. A
// wrong path is therefore caught by the expected requests and not by the reply.
auto answer(DeviceReply reply) {
    return [reply](const DeviceRequest&) { return reply; };
}

// For rows where the driver must refuse before it sends: the device may not have seen a single
// request. On failure the requests it did see are printed.
auto nothing_sent = [](const std::vector<DeviceRequest>& seen) { EXPECT_TRUE(seen.empty()) << seen_lines(seen); };

// ---- discord-webhook

const std::string kDiscordToken = "hookToken-Zq81x";

// Builds the configuration around the address of the loopback server. The token is the last part
// of the webhook path, so showing the address would show the secret. Keys in "more" are added and
// win over those already set; its default is an empty object because update() throws when given a
// null value.
Json discord(const std::string& base, Json more = Json::object()) {
    Json settings = {{"webhookUrl", base + "/api/webhooks/1234/" + kDiscordToken}};
    settings.update(more);
    return Json{{"connection", {{"transport", "http"}}}, {"settings", settings}};
}

// Fields go by position: name, driver, device, configuration, calls, expected requests, states,
// time stamps, events, log text, states that must be absent, texts that must stay hidden, and a
// check of the requests seen. A dropped {} shifts the rest. Here last.sentAt is set after a 204
// and stays absent after a 404, a closed connection or a missing address. Empty content is still
// posted, as "".
const std::vector<OutboundRow> kDiscordRows = {
    {"DiscordPostsContentUnderTheName", "discord-webhook", answer(empty_reply(204)),
     [](const std::string& base) { return discord(base, {{"username", "Front door"}}); },
     {{"send", {{"content", "Parcel at the door"}}}},
     {{"POST", "/api/webhooks/1234/" + kDiscordToken, Json{{"content", "Parcel at the door"}, {"username", "Front door"}},
       std::nullopt, {{"content-type", "application/json"}}}},
     {}, {{"last.sentAt", Form::Iso}}, {}, "", {}, {kDiscordToken}},
    {"DiscordEmptyContentStillPosts", "discord-webhook", answer(empty_reply(204)),
     [](const std::string& base) { return discord(base); }, {{"send", {}}},
     {{"POST", "/api/webhooks/1234/" + kDiscordToken, Json{{"content", ""}}}}, {}, {{"last.sentAt", Form::Iso}}},
    {"DiscordRefusalLeavesTheTimeAndHidesTheAddress", "discord-webhook", answer(text_reply(404, R"({"message": "Unknown Webhook"})")),
     [](const std::string& base) { return discord(base); }, {{"send", {{"content", "x"}}}},
     {{"POST", "/api/webhooks/1234/" + kDiscordToken}}, {}, {}, {}, "send failed: HTTP 404", {"last.sentAt"}, {kDiscordToken}},
    {"DiscordOutageIsLoggedWithoutTheAddress", "discord-webhook", answer(DeviceReply{.shape = DeviceReply::Shape::Close}),
     [](const std::string& base) { return discord(base); }, {{"send", {{"content", "x"}}}},
     {{"POST", "/api/webhooks/1234/" + kDiscordToken}}, {}, {}, {}, "send failed: ", {"last.sentAt"}, {kDiscordToken}},
    {"DiscordWithoutAddressSendsNothing", "discord-webhook", answer(empty_reply(204)),
     [](const std::string&) { return Json{{"connection", {{"transport", "http"}}}, {"settings", Json::object()}}; },
     {{"send", {{"content", "x"}}}}, {}, {}, {}, {}, "webhookUrl not configured", {"last.sentAt"}, {}, nothing_sent},
    {"DiscordRefusesAnAddressThatIsNoHttp", "discord-webhook", answer(empty_reply(204)),
     [](const std::string&) {
         // The message about this address names the setting and the rule but not the value, so
         // "Zq-secret-hook" stays out of sight.
         return Json{{"connection", {{"transport", "http"}}}, {"settings", {{"webhookUrl", "file:///etc/Zq-secret-hook"}}}};
     },
     {{"send", {{"content", "x"}}}}, {}, {}, {}, {}, "send failed: webhookUrl must be an http(s) address", {"last.sentAt"},
     {"Zq-secret-hook"}, nothing_sent},
};

// ---- slack

const std::string kSlackPath = "/services/T000/B000/slackSecret-Zq7";

// Has the signature the rows need for a configuration, so they name it directly without a lambda.
// The whole path, secret included, is part of webhookUrl.
Json slack(const std::string& base) {
    return Json{{"connection", {{"transport", "http"}}}, {"settings", {{"webhookUrl", base + kSlackPath}}}};
}

// Success takes a good status and the body "ok"; a line end after it does no harm. Otherwise the
// error is the body if there is one ("invalid_payload"), or else the status ("HTTP 500"). A failed
// send raises sendFailed and leaves lastMessage and lastSentAt unset. A missing text or address is
// logged before anything is sent.
const std::vector<OutboundRow> kSlackRows = {
    {"SlackPostsTextAndChannelAndRecordsTheSend", "slack", answer(text_reply(200, "ok\n")), slack,
     {{"sendMessage", {{"text", "Garage left open"}, {"channel", "#house"}}}},
     {{"POST", kSlackPath, Json{{"text", "Garage left open"}, {"channel", "#house"}}, std::nullopt,
       {{"content-type", "application/json"}}}},
     {{"lastMessage", {}, "Garage left open"}}, {{"lastSentAt", Form::UnixMs}},
     {{"messageSent", {{"text", "Garage left open"}}}}, "Slack webhook ready", {}, {"slackSecret-Zq7"}},
    // A number is sent as its text; no channel, no "channel" field.
    {"SlackSendsTheTextAsText", "slack", answer(text_reply(200, "ok")), slack, {{"sendMessage", {{"text", 42}}}},
     {{"POST", kSlackPath, Json{{"text", "42"}}}}, {{"lastMessage", {}, "42"}}, {}, {{"messageSent", {{"text", "42"}}}}},
    // Slack says 200 with an error word when the payload or channel is wrong: that is no success.
    {"SlackErrorWordIsAFailure", "slack", answer(text_reply(200, "invalid_payload")), slack,
     {{"sendMessage", {{"text", "x"}}}}, {{"POST", kSlackPath}}, {}, {},
     {{"sendFailed", {{"error", "invalid_payload"}}}}, "sendMessage failed: invalid_payload", {"lastMessage", "lastSentAt"},
     {"slackSecret-Zq7"}},
    {"SlackEmptyRefusalGivesTheStatus", "slack", answer(empty_reply(500)), slack, {{"sendMessage", {{"text", "x"}}}},
     {{"POST", kSlackPath}}, {}, {}, {{"sendFailed", {{"error", "HTTP 500"}}}}, "sendMessage failed: HTTP 500",
     {"lastMessage", "lastSentAt"}},
    {"SlackNeedsText", "slack", answer(text_reply(200, "ok")), slack, {{"sendMessage", {{"channel", "#house"}}}}, {}, {},
     {}, {}, "sendMessage: text is required", {"lastMessage"}, {}, nothing_sent},
    {"SlackWithoutAddressSaysSoAtConnect", "slack", answer(text_reply(200, "ok")),
     [](const std::string&) { return Json{{"connection", {{"transport", "http"}}}, {"settings", Json::object()}}; },
     {{"sendMessage", {{"text", "x"}}}}, {}, {}, {}, {}, "sendMessage: webhookUrl not configured", {}, {}, nothing_sent},
};

// ---- matrix

const std::string kMatrixToken = "syt_matrix_Zq55";

// The homeserver address belongs to the connection, while token and room are settings. The
// settings are passed whole so that a row can leave one out, as the row without a token does.
Json matrix(const std::string& homeserver, Json settings) {
    return Json{{"connection", {{"transport", "http"}, {"homeserverUrl", homeserver}}}, {"settings", std::move(settings)}};
}

// A pattern, not a plain path: it starts with ^ and its dots are escaped. The room id
// !house:example.org appears with its colon as %3A. It ends in a slash, and the rows append the
// transaction id.
const std::string kRoomPath = "^/_matrix/client/v3/rooms/!house%3Aexample\\.org/send/m\\.room\\.message/";

// A transaction id is "vorn-", some digits the rows leave open, and a counter that starts at 1 in
// each row, so two sends end in -1 and -2. A roomId in the call wins over the setting. Its # must
// travel as %23, since a bare # would start a fragment and cut off the path. An empty call still
// sends a message with an empty body.
const std::vector<OutboundRow> kMatrixRows = {
    // A homeserver address ending in "/" gives no double slash; two sends close together get
    // transaction ids of their own, or the homeserver would take the second for a repeat.
    {"MatrixPutsTextMessagesWithTheirOwnTransactionIds", "matrix", answer(json_reply(R"({"event_id": "$abc"})")),
     [](const std::string& base) {
         // The expected path begins with exactly one slash, so an address joined without trimming
         // would arrive as //_matrix and not match.
         return matrix(base + "/", {{"accessToken", kMatrixToken}, {"roomId", "!house:example.org"}});
     },
     {{"sendMessage", {{"message", "Washer done"}}}, {"sendMessage", {}, 1}},
     {{"PUT", kRoomPath + "vorn-\\d+-1", Json{{"msgtype", "m.text"}, {"body", "Washer done"}}, std::nullopt,
       {{"authorization", "Bearer " + kMatrixToken}, {"content-type", "application/json"}}},
      {"PUT", kRoomPath + "vorn-\\d+-2", Json{{"msgtype", "m.text"}, {"body", ""}}}},
     {}, {{"last.sentAt", Form::Iso}}, {}, "", {}, {kMatrixToken}},
    {"MatrixRoomOfTheCallWins", "matrix", answer(json_reply(R"({"event_id": "$abc"})")),
     [](const std::string& base) { return matrix(base, {{"accessToken", kMatrixToken}, {"roomId", "!house:example.org"}}); },
     {{"sendMessage", {{"message", "hi"}, {"roomId", "#lobby:example.org"}}}},
     {{"PUT", "^/_matrix/client/v3/rooms/%23lobby%3Aexample\\.org/send/m\\.room\\.message/vorn-\\d+-1"}}, {},
     {{"last.sentAt", Form::Iso}}},
    {"MatrixRefusalIsLogged", "matrix", answer(json_reply(R"({"errcode": "M_FORBIDDEN"})", 403)),
     [](const std::string& base) { return matrix(base, {{"accessToken", kMatrixToken}, {"roomId", "!house:example.org"}}); },
     {{"sendMessage", {{"message", "hi"}}}}, {{"PUT", kRoomPath + "vorn-\\d+-1"}}, {}, {}, {},
     "sendMessage failed: HTTP 403", {"last.sentAt"}, {kMatrixToken}},
    {"MatrixNeedsAToken", "matrix", answer(json_reply("{}")),
     [](const std::string& base) { return matrix(base, {{"roomId", "!house:example.org"}}); },
     {{"sendMessage", {{"message", "hi"}}}}, {}, {}, {}, {}, "homeserverUrl/roomId/accessToken must all be set", {}, {},
     nothing_sent},
};

// ---- webhook

Json no_settings(const std::string&) { return Json{{"connection", {{"transport", "http"}}}, {"settings", Json::object()}}; }

// {base} stands for the server's address in calls, states and events alike. Without a method the
// call is a POST. The body "[1]" is valid JSON, yet the caller's "content-TYPE" wins, whatever its
// letter case. A 500 still records lastStatus and lastCalledAt; a dropped connection leaves
// lastStatus and lastUrl unset. A wrong scheme raises callFailed, whereas bad headers or a missing
// url are logged. The escapes in "1\r\nX-B: 2" decode to a real line break, which would start a
// second header, so that value is refused like broken JSON.
const std::vector<OutboundRow> kWebhookRows = {
    {"WebhookJsonBodyGoesAsJson", "webhook", answer(text_reply(200, "thanks")), no_settings,
     {{"call", {{"url", "{base}/hooks/garage?x=1"}, {"body", R"({"open": true})"}}}},
     {{"POST", "/hooks/garage?x=1", std::nullopt, R"({"open": true})", {{"content-type", "application/json"}}}},
     {{"lastUrl", {}, "{base}/hooks/garage?x=1"}, {"lastStatus", {}, 200}}, {{"lastCalledAt", Form::UnixMs}},
     {{"callSucceeded", {{"url", "{base}/hooks/garage?x=1"}, {"status", 200}}}}, "Generic webhook driver ready"},
    // A method in lower case goes in upper case; a body that is no JSON keeps the runtime's text type.
    {"WebhookTextBodyAndLowerCaseMethod", "webhook", answer(empty_reply(204)), no_settings,
     {{"call", {{"url", "{base}/h"}, {"method", "put"}, {"body", "hello"}}}},
     {{"PUT", "/h", std::nullopt, "hello", {{"content-type", "text/plain;charset=UTF-8"}}}},
     {{"lastStatus", {}, 204}}, {}, {{"callSucceeded", {{"url", "{base}/h"}, {"status", 204}}}}},
    // The caller's own content type stands; its other headers go as given; GET sends no body.
    {"WebhookCallerHeadersStand", "webhook", answer(empty_reply(200)), no_settings,
     {{"call", {{"url", "{base}/x"}, {"headers", R"({"content-TYPE": "text/xml", "X-Token": "t1"})"}, {"body", "[1]"}}},
      {"call", {{"url", "{base}/y"}, {"method", "GET"}}, 1}},
     {{"POST", "/x", std::nullopt, "[1]", {{"content-type", "text/xml"}, {"x-token", "t1"}}},
      {"GET", "/y", std::nullopt, "", {}, {"content-type"}}}},
    {"WebhookRefusalIsAFailedCall", "webhook", answer(empty_reply(500)), no_settings, {{"call", {{"url", "{base}/h"}}}},
     {{"POST", "/h", std::nullopt, ""}}, {{"lastStatus", {}, 500}}, {{"lastCalledAt", Form::UnixMs}},
     {{"callFailed", {{"url", "{base}/h"}, {"error", "HTTP 500"}}}}, "call failed: HTTP 500", {}, {}, {}, 0, 1, 0},
    // The request goes to the address given and nowhere else: a redirect is reported, not followed.
    {"WebhookFollowsNoRedirect", "webhook",
     [](const DeviceRequest& req) {
         // Gives a followed redirect a different outcome: it would end in 200, and the expected
         // lastStatus 302 and the error "HTTP 302" would both fail.
         if (req.path == "/elsewhere") return empty_reply(200);
         // The target is a path on the same server, so a second request would be seen by this
         // device.
         return DeviceReply{302, "", "", DeviceReply::Shape::Whole, true, {{"Location", "/elsewhere"}}};
     },
     no_settings, {{"call", {{"url", "{base}/h"}, {"body", "{}"}}}}, {{"POST", "/h"}}, {{"lastStatus", {}, 302}}, {},
     {{"callFailed", {{"url", "{base}/h"}, {"error", "HTTP 302"}}}}, "", {}, {}, {}, 0, 1, 1},
    {"WebhookRefusesOtherSchemes", "webhook", answer(empty_reply(200)), no_settings,
     {{"call", {{"url", "file:///etc/passwd"}}}}, {}, {}, {},
     {{"callFailed", {{"url", "file:///etc/passwd"}, {"error", "url must be an http:// or https:// address"}}}}, "",
     {"lastUrl", "lastStatus"}, {}, nothing_sent},
    {"WebhookHeadersThatAreNoJson", "webhook", answer(empty_reply(200)), no_settings,
     {{"call", {{"url", "{base}/h"}, {"headers", "{X-Token: t1"}}}}, {}, {}, {}, {}, "call: headers isn't valid JSON:",
     {"lastUrl"}, {}, nothing_sent},
    {"WebhookHeaderWithALineBreakIsRefused", "webhook", answer(empty_reply(200)), no_settings,
     {{"call", {{"url", "{base}/h"}, {"headers", R"({"X-A": "1\r\nX-B: 2"})"}}}}, {}, {}, {}, {},
     "call: headers isn't valid JSON:", {"lastUrl"}, {}, nothing_sent},
    {"WebhookNeedsAUrl", "webhook", answer(empty_reply(200)), no_settings, {{"call", {{"body", "x"}}}}, {}, {}, {}, {},
     "call: url is required", {}, {}, nothing_sent},
    {"WebhookOutageIsAFailedCallWithoutStatus", "webhook", answer(DeviceReply{.shape = DeviceReply::Shape::Close}),
     no_settings, {{"call", {{"url", "{base}/h"}}}}, {{"POST", "/h"}}, {}, {}, {}, "call failed: ", {"lastStatus", "lastUrl"},
     {}, [](const std::vector<DeviceRequest>&) {}},
};

// Joins the tables into the one list that is instantiated. A new table must be added to the loop,
// or its rows never run.
std::vector<OutboundRow> all_rows() {
    std::vector<OutboundRow> rows;
    // The loop goes over pointers, so the tables themselves are not copied into the list; the rows
    // are copied once, by insert.
    for (auto* table : {&kDiscordRows, &kSlackRows, &kMatrixRows, &kWebhookRows}) rows.insert(rows.end(), table->begin(), table->end());
    return rows;
}

// Row names become test names and must be unique across the four tables, which is why they begin
// with the service.
INSTANTIATE_TEST_SUITE_P(Rows, MessagingDrivers, ::testing::ValuesIn(all_rows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::drivers_test
