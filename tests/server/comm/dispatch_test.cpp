// The request dispatcher over "/ws": unknown types, requests with fields of the wrong kind, the ICE
// server list with its TURN credentials, and the push requests on a server without push.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tests/server/comm/comm_fixture.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

using CommDispatchTest = CommTest;

// HMAC-SHA1 in base64, worked out here on OpenSSL's MAC interface.
std::string expected_credential(const std::string& secret, const std::string& username) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t length = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, secret.data(), secret.size(),
              reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, sizeof mac, &length);
    // Base64 turns the 20 bytes of a SHA-1 MAC into 28 characters, and EVP_EncodeBlock adds a
    // terminating zero that its returned count leaves out, so 29 of the 64 bytes are used.
    unsigned char text[64];
    int n = EVP_EncodeBlock(text, mac, static_cast<int>(length));
    return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
}

// Replies are compared as raw text through WsClient, since Page would add string ids of its own
// and parse the answer. This also fixes the order of the keys and shows that a numeric requestId
// comes back as a number.
TEST_F(CommDispatchTest, UnknownTypesAndMessagesThatAskForNoAnswer) {
    start();
    WsClient raw(server->port());
    // Neither of these two may be answered: the first read below must already be the reply to
    // request 7, so an answer to either would be read in its place and fail the comparison.
    raw.send(R"({"type":"commVisible"})");
    raw.send(R"({"type":"commVisible","requestId":null})");
    raw.send(R"({"requestId":7,"type":"commNothing"})");
    EXPECT_EQ(raw.read(), R"({"ok":false,"error":"Unknown request type: commNothing","type":"result","requestId":7})");
    raw.send(R"({"requestId":8,"type":"commhello"})");
    EXPECT_EQ(raw.read(), R"({"ok":false,"error":"Unknown request type: commhello","type":"result","requestId":8})");
    raw.send(R"({"requestId":9})");
    EXPECT_EQ(raw.read(), R"({"ok":false,"error":"Unknown request type: ","type":"result","requestId":9})");
    raw.send(R"({"requestId":10,"type":["commHello"]})");
    EXPECT_EQ(raw.read(), R"({"ok":false,"error":"Unknown request type: ","type":"result","requestId":10})");
}

TEST_F(CommDispatchTest, MessagesWithoutARequestIdChangeNothing) {
    start();
    WsClient raw(server->port());
    raw.send(R"({"type":"commClaim","deviceId":"d","name":"Anna"})");
    raw.send(R"({"type":"commClaim","deviceId":"d","name":"Anna","requestId":null})");
    // Requests of one socket are handled in order: the claims above were handled, and dropped.
    raw.send(R"({"type":"commHello","deviceId":"d","requestId":1})");
    // The null name shows that device d owns nobody in memory; the missing file shows that neither
    // claim reached the disk.
    EXPECT_EQ(raw.read(), R"({"ok":true,"name":null,"type":"result","requestId":1})");
    EXPECT_FALSE(fs::exists(folder / "comm_people.json"));
}

// Fields of the wrong kind count as absent; nothing is stored and the answers are the usual ones.
TEST_F(CommDispatchTest, FieldsOfTheWrongKind) {
    // Anna has a name and p has none, which decides how far a request gets: without one commSignal
    // stops at "Choose a name first", with one it goes on to the recipient.
    start();
    auto anna = named_page("Anna");
    auto p = page();
    struct Case {
        Page* page;
        Json request;
        Json reply;
    } cases[] = {
        {p.get(), {{"type", "commHello"}, {"deviceId", 5}}, {{"ok", true}, {"name", nullptr}}},
        {p.get(), {{"type", "commHello"}, {"deviceId", {{"a", 1}}}}, {{"ok", true}, {"name", nullptr}}},
        {p.get(), {{"type", "commCheckName"}, {"name", nullptr}}, {{"ok", true}, {"free", false}, {"invalid", true}}},
        {p.get(), {{"type", "commRename"}, {"name", "X"}}, {{"ok", false}, {"error", "Choose a name first"}}},
        {p.get(), {{"type", "commSignal"}}, {{"ok", false}, {"error", "Choose a name first"}}},
        {anna.get(), {{"type", "commSignal"}, {"to", 3}, {"signalType", "offer"}}, {{"ok", false}, {"error", "unknown"}}},
        {anna.get(), {{"type", "commSignal"}, {"to", "Anna"}, {"signalType", 3}}, {{"ok", true}}},
        {anna.get(), {{"type", "commRename"}, {"name", {1, 2}}}, {{"ok", false}, {"error", "invalid"}}},
        {anna.get(), {{"type", "commRename"}, {"name", std::string(100'000, 'a')}}, {{"ok", false}, {"error", "invalid"}}},
        {anna.get(), {{"type", "commChatMessage"}, {"to", {{"x", 1}}}, {"text", {"a"}}}, {{"ok", false}, {"error", "empty"}}},
        {p.get(), {{"type", "commGetVapidKey"}}, {{"ok", false}, {"error", "Notifications aren't available on this Vorn"}}},
        {p.get(), {{"type", "commPushUnsubscribe"}, {"deviceId", 1}}, {{"ok", true}}},
    };
    // Page::send strips type and requestId, so the equality covers all other fields of the reply.
    // The dump is cut because one request carries a name of 100,000 characters.
    for (auto& c : cases) EXPECT_EQ(c.page->send(c.request), c.reply) << c.request.dump().substr(0, 200);
    // The name is cut to 80 characters before the white space is collapsed.
    EXPECT_EQ(p->claim("d2", "a" + std::string(90, ' ') + "b")["name"], "a");
    // The two are Anna and the "a" just claimed. Its 92 characters were cut to "a" and 79 spaces,
    // so the b was gone before the collapse; in the other order the name would be "a b".
    EXPECT_EQ(read_json("comm_people.json").size(), 2u);
    EXPECT_EQ(read_file_bytes(folder / "comm_chat.json"), std::nullopt);
}

// Without push on the server a valid subscribe, for any device id (the empty one too), answers ok
// and stores nothing.
TEST_F(CommDispatchTest, PushRequestsWithoutPushOnTheServer) {
    start();
    auto p = page();
    // The row with endpoint "e" and no device id gets this error, the one with a device id gets
    // the address error: presence is checked first. An empty keys object counts as present, a
    // string does not.
    const Json required = {{"ok", false}, {"error", "deviceId, endpoint, and keys are required"}};
    struct Case {
        Json fields;
        Json reply;
    } cases[] = {
        {{{"deviceId", "d1"}, {"endpoint", "https://push.example/x"}, {"keys", {{"p256dh", "k"}, {"auth", "a"}}}},
         {{"ok", true}}},
        {{{"deviceId", ""}, {"endpoint", "https://push.example/x"}, {"keys", Json::object()}}, {{"ok", true}}},
        {{{"deviceId", "d1"}, {"endpoint", "https://push.example/x"}, {"keys", "k"}}, required},
        {{{"deviceId", "d1"}, {"keys", Json::object()}}, required},
        {{{"endpoint", "e"}, {"keys", Json::object()}}, required},
        {{{"deviceId", "d2"}, {"endpoint", "e"}, {"keys", Json::object()}},
         {{"ok", false}, {"error", "endpoint must be an https:// address of a public host"}}},
    };
    for (auto& c : cases) EXPECT_EQ(p->request("commPushSubscribe", c.fields), c.reply) << c.fields;
    EXPECT_FALSE(fs::exists(folder / "push_subscriptions.json"));
}

class CommIceTest : public CommTest {
protected:
    Json ice_servers(Page& p) {
        Json reply = p.request("commGetIceServers");
        EXPECT_EQ(reply["ok"], true);
        return reply["iceServers"];
    }
    // The file has to be in place before start(), which drops the running server and loads a new
    // one from the folder. The temporary page lives until the end of the return statement, long
    // enough for the request.
    Json ice_with(const std::string& comm_json) {
        write_file_atomic(folder / "comm.json", comm_json);
        start();
        return ice_servers(*page());
    }
};

TEST_F(CommIceTest, WithoutAUsableTurnServerOnlyStun) {
    const Json stun_only = Json::array({{{"urls", "stun:stun.l.google.com:19302"}}});
    start();
    EXPECT_EQ(ice_servers(*page()), stun_only);
    // The texts fall short in different ways: no secret, no urls, urls as a string instead of an
    // array, an entry that is not a string, JSON of the wrong shape. They must all give the answer
    // that a missing file gave just above.
    for (std::string text : {"", "{}", R"({"turn":null})", R"({"turn":{"urls":["turn:t"]}})", R"({"turn":{"secret":"s"}})",
                             R"({"turn":{"urls":"turn:t","secret":"s"}})", R"({"turn":{"urls":[1],"secret":"s"}})",
                             R"({"turn":"x"})", "[1]", "not json"}) {
        EXPECT_EQ(ice_with(text), stun_only) << text;
    }
}

TEST_F(CommIceTest, TurnCredentialsAreTheHmacOfTheUsernameAndNeverTheSecret) {
    write_file_atomic(folder / "comm.json", R"({"turn":{"urls":["turn:relay.example:3478?transport=udp"],"secret":"s3cret"}})");
    start();
    auto unnamed = page();
    auto ann = named_page("Ann");
    // The username starts with the time in whole seconds plus 86,400, a day: 1,700,000,000,999 ms
    // is cut to 1,700,000,000 s, which gives 1700086400. Starting at 999 ms puts the next second
    // one millisecond away.
    clock.unix_ms = 1'700'000'000'999;

    Json servers = ice_servers(*ann);
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[1]["urls"], Json::array({"turn:relay.example:3478?transport=udp"}));
    EXPECT_EQ(servers[1]["username"], "1700086400:Ann");
    EXPECT_EQ(servers[1]["credential"], expected_credential("s3cret", "1700086400:Ann"));
    // A literal value as well, so that a mistake in the helper cannot make both sides agree on a
    // wrong credential.
    EXPECT_EQ(servers[1]["credential"], "TpPjuYUO7fj2phXAtoSD0HINZuN=");
    EXPECT_EQ(ice_servers(*ann), servers);  // the same second: the same pair
    clock.unix_ms += 1;
    EXPECT_EQ(ice_servers(*ann)[1]["username"], "1700086401:Ann");

    Json anonymous = ice_servers(*unnamed)[1];
    EXPECT_EQ(anonymous["username"], "1700086401:vorn");
    EXPECT_EQ(anonymous["credential"], expected_credential("s3cret", "1700086401:vorn"));
    // Searches the whole reply, so the secret may not turn up in a field that is not compared
    // above either.
    EXPECT_EQ(servers.dump().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace vorn::test
