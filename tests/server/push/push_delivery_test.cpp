#include "server/push/push_delivery.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "common/utf8.hpp"
#include "server/push/push_encryption.hpp"
#include "server/util/text.hpp"
#include "tests/server/push/push_fixture.hpp"
#include "tests/server/push/push_service_stand_in.hpp"
#include "tests/support/console_capture.hpp"
#include "tests/support/eventually.hpp"

namespace vorn {
namespace {

using test::ConsoleCapture;
using test::eventually;

// The outcome of one delivery. The status is 0 when the attempt ended before any HTTP answer, as
// with an untrusted certificate.
struct Ended {
    std::string device;
    unsigned status;
    std::string error;
};

class PushDelivery : public test::PushFolder {
protected:
    void SetUp() override {
        PushFolder::SetUp();
        push = start_push();
        trust_test_ca(*push);
        push->test_allow_loopback = true;  // the stand-in push service listens on loopback
        // Set before the first delivery starts. It may run while the test's thread is reading
        // `ended`, hence the lock.
        push->on_delivery_end = [this](const std::string& device, unsigned status, const std::string& error) {
            std::lock_guard lock(ended_mutex);
            ended.push_back({device, status, error});
        };
    }
    void subscribe(const std::string& device, const std::string& endpoint) {
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_EQ(add_push_subscription(*push, device, endpoint, subscriber.keys()), std::nullopt);
    }
    // Waits for the n-th delivery task to end and gives its outcome.
    Ended wait_ended(std::size_t n = 1) {
        // The lock is taken anew for each look and released in between, so the callback can add
        // its entry. `n` counts from 1 over the whole test, in the order deliveries end; loops
        // therefore pass a running count.
        bool done = eventually([&] {
            std::lock_guard lock(ended_mutex);
            return ended.size() >= n;
        }, std::chrono::seconds(20));
        std::lock_guard lock(ended_mutex);
        // ASSERT can't be used in a function that returns a value. The empty outcome avoids
        // indexing past the end of `ended`.
        if (!done) {
            ADD_FAILURE() << "no delivery ended";
            return {};
        }
        return ended[n - 1];
    }
    Json data() const { return Json::parse(R"({"type":"chat","from":"Ana"})"); }

    std::shared_ptr<PushState> push;
    test::Subscriber subscriber;
    std::mutex ended_mutex;
    std::vector<Ended> ended;
};

TEST_F(PushDelivery, AnAcceptedNotificationArrivesDecryptableAndSignedAndPrintsNothing) {
    test::PushServiceStandIn service(subscriber);
    // The query is there to show that the request target keeps it.
    subscribe("dev-1", service.endpoint("/push/sub-1?x=1"));
    ConsoleCapture out(stdout);
    // Taken on both sides of the deliveries, so that the expiry, 43200 seconds (12 hours) after
    // signing, can be checked as a range.
    auto before = std::chrono::system_clock::now();
    // Sent twice with the same content, so that whatever differs between the two messages comes
    // from the encryption.
    ASSERT_TRUE(notify_push_device(push, "dev-1", "Ana", "Hello there", data()));
    ASSERT_TRUE(notify_push_device(push, "dev-1", "Ana", "Hello there", data()));
    EXPECT_EQ(wait_ended(1).status, 201u);
    EXPECT_EQ(wait_ended(2).status, 201u);
    auto after = std::chrono::system_clock::now();
    EXPECT_EQ(out.text(), "");

    auto got = service.received();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
        EXPECT_TRUE(r.faults.empty()) << r.faults.front();
        EXPECT_EQ(r.target, "/push/sub-1?x=1");
        EXPECT_EQ(r.ttl, "86400");
        EXPECT_EQ(r.urgency, "high");
        EXPECT_EQ(r.content_encoding, "aes128gcm");
        EXPECT_EQ(r.content_type, "application/octet-stream");
        EXPECT_EQ(r.payload, R"({"title":"Ana","body":"Hello there","icon":"vornchat-icon.png","data":{"type":"chat","from":"Ana"}})");
        EXPECT_EQ(r.vapid_key, push_public_key(*push));
        std::vector<std::string> keys;
        for (auto it = r.claims.begin(); it != r.claims.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"aud", "exp", "sub"}));
        // The audience is the origin alone: scheme, host and port, without the path and query of
        // the endpoint.
        EXPECT_EQ(r.claims["aud"], "https://127.0.0.1:" + std::to_string(service.port()));
        EXPECT_EQ(r.claims["sub"].get<std::string>().rfind("mailto:", 0), 0u);
        auto seconds = [](auto t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); };
        EXPECT_GE(r.claims["exp"].get<std::int64_t>(), seconds(before) + 43200);
        EXPECT_LE(r.claims["exp"].get<std::int64_t>(), seconds(after) + 43200);
    }
    // Same payload, new salt, new ephemeral key, so new ciphertext.
    EXPECT_NE(Bytes(got[0].body.begin(), got[0].body.begin() + 16), Bytes(got[1].body.begin(), got[1].body.begin() + 16));
    // An aes128gcm body starts with a 16-byte salt, a 4-byte record size and a 1-byte key length,
    // so the 65-byte public key spans offsets 21 to 86 and the ciphertext follows.
    EXPECT_NE(Bytes(got[0].body.begin() + 21, got[0].body.begin() + 86), Bytes(got[1].body.begin() + 21, got[1].body.begin() + 86));
    EXPECT_NE(Bytes(got[0].body.begin() + 86, got[0].body.end()), Bytes(got[1].body.begin() + 86, got[1].body.end()));
}

TEST_F(PushDelivery, TheServiceAnswerDecidesBetweenForgettingAndReporting) {
    struct Case {
        unsigned status;
        bool removed;
        std::string line;  // printed after "[push] send to dev-1 failed: "
    } cases[] = {
        {404, true, ""},
        {410, true, ""},
        {429, false, "429 Too Many Requests"},
        {413, false, "413 Payload Too Large"},
        {500, false, "500 Internal Server Error"},
        {599, false, "599 <unknown status code>"},
        {200, false, ""},
    };
    test::PushServiceStandIn service(subscriber);
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Stored again in each round, since a 404 or 410 has removed "dev-1". "dev-0" shows that
        // the removal hits one device and not the file.
        subscribe("dev-0", service.endpoint("/push/other"));
        subscribe("dev-1", service.endpoint());
        service.answer_with(c.status);
        ConsoleCapture out(stdout);
        ASSERT_TRUE(notify_push_device(push, "dev-1", "Ana", "hi", data()));
        // The outcome must be reported after the printing and removing are done; the checks below
        // rely on that order.
        EXPECT_EQ(wait_ended(++n).status, c.status);
        EXPECT_EQ(out.text(), c.line.empty() ? "" : "[push] send to dev-1 failed: " + c.line + "\n");
        Json subs = load_push_subscriptions(*push);
        EXPECT_EQ(subs.contains("dev-1"), !c.removed);
        EXPECT_TRUE(subs.contains("dev-0"));
        if (c.removed) EXPECT_FALSE(notify_push_device(push, "dev-1", "Ana", "hi", data()));
    }
}

TEST_F(PushDelivery, AServiceThatNeverAnswersIsGivenUpOnAtTheLimit) {
    test::PushServiceStandIn service(subscriber);
    service.answer_with(0);
    // Short enough to end well within the 20 seconds that wait_ended allows.
    push->request_limit = std::chrono::milliseconds(300);
    subscribe("dev-1", service.endpoint());
    ConsoleCapture out(stdout);
    ASSERT_TRUE(notify_push_device(push, "dev-1", "Ana", "hi", data()));
    EXPECT_EQ(wait_ended().error, "operation timed out");
    EXPECT_EQ(out.text(), "[push] send to dev-1 failed: operation timed out\n");
    EXPECT_TRUE(load_push_subscriptions(*push).contains("dev-1"));
}

TEST_F(PushDelivery, AServiceWithAnUntrustedCertificateGetsNothing) {
    test::PushServiceStandIn service(subscriber, "unknown");
    subscribe("dev-1", service.endpoint());
    ConsoleCapture out(stdout);
    ASSERT_TRUE(notify_push_device(push, "dev-1", "Ana", "hi", data()));
    Ended end = wait_ended();
    // The TLS handshake fails before any request is written, so there is no status and the service
    // records nothing.
    EXPECT_EQ(end.status, 0u);
    EXPECT_NE(end.error.find("UnknownIssuer"), std::string::npos) << end.error;
    EXPECT_TRUE(service.received().empty());
    EXPECT_TRUE(load_push_subscriptions(*push).contains("dev-1"));
}

TEST_F(PushDelivery, SubscriptionsThatCannotBeUsedAreReportedAndKept) {
    Json keys = subscriber.keys();
    Json no_p256dh = keys;
    no_p256dh.erase("p256dh");
    Json bad_auth = keys;
    // Padding isn't accepted in a key: the seven letters take offsets 0 to 6, which puts the '='
    // at offset 7.
    bad_auth["auth"] = "AAAAAAA=";
    struct Case {
        const char* device;
        Json subscription;
        std::string error;
        const char* printed = nullptr;  // the device as the line shows it, when not as it is
    } cases[] = {
        {"no-endpoint", {{"keys", keys}}, "no endpoint"},
        {"number-endpoint", {{"endpoint", 5}, {"keys", keys}}, "no endpoint"},
        {"keys-array", {{"endpoint", "https://127.0.0.1:9/p"}, {"keys", Json::array()}}, "bad device key"},
        {"no-p256dh", {{"endpoint", "https://127.0.0.1:9/p"}, {"keys", no_p256dh}}, "bad device key"},
        {"bad-auth", {{"endpoint", "https://127.0.0.1:9/p"}, {"keys", bad_auth}},
         "invalid base64url character '=' at offset 7"},
        {"plain-http", {{"endpoint", "http://127.0.0.1:9/p"}, {"keys", keys}}, "the endpoint is not an https URL"},
        {"two\nlines", {{"keys", keys}}, "no endpoint", "two?lines"},
    };
    Json file = Json::object();
    for (const auto& c : cases) file[c.device] = c.subscription;
    // Written straight to the file, so the entries don't pass through add_push_subscription first.
    ASSERT_EQ(write_file_atomic(subs_file, to_pretty(file)), "");
    ConsoleCapture out(stdout);
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        // True even for an unusable entry: the device has one, and what is wrong with it comes out
        // in the delivery's outcome.
        ASSERT_TRUE(notify_push_device(push, c.device, "Ana", "hi", data()));
        EXPECT_EQ(wait_ended(++n).error, c.error);
        std::string device = c.printed ? c.printed : c.device;
        // The captured text grows with each case, so the line is searched for. A newline in a
        // device name is printed as '?', which keeps a failure on one line.
        EXPECT_NE(out.text().find("[push] send to " + device + " failed: " + c.error + "\n"), std::string::npos);
    }
    EXPECT_EQ(load_push_subscriptions(*push), file);
}

// A subscription whose host is, or is looked up as, an address of this machine gets nothing, also
// when it reached the file some other way: every address the connect would try is checked.
TEST_F(PushDelivery, NoPushGoesToAnAddressThatIsNotPublic) {
    test::PushServiceStandIn service(subscriber);
    std::string port = std::to_string(service.port());
    push->test_allow_loopback = false;
    // Four ways to reach this machine: a name that needs a lookup, the plain address, its short
    // form, and the IPv4 address mapped into IPv6.
    const char* hosts[] = {"localhost", "127.0.0.1", "127.1", "[::ffff:127.0.0.1]"};
    Json file = Json::object();
    for (const char* host : hosts)
        file[host] = {{"endpoint", "https://" + std::string(host) + ":" + port + "/p"}, {"keys", subscriber.keys()}};
    ASSERT_EQ(write_file_atomic(subs_file, to_pretty(file)), "");
    ConsoleCapture out(stdout);
    std::size_t n = 0;
    for (const char* host : hosts) {
        SCOPED_TRACE(host);
        ASSERT_TRUE(notify_push_device(push, host, "Ana", "hi", data()));
        EXPECT_EQ(wait_ended(++n).error, "the endpoint's host is not a public address");
    }
    EXPECT_TRUE(service.received().empty());
    // Stronger than an empty list of requests: the address is checked before connecting, so not
    // even a connection is opened.
    EXPECT_EQ(service.connections(), 0u);
}

TEST_F(PushDelivery, ADeviceWithoutASubscriptionGetsNothing) {
    EXPECT_FALSE(notify_push_device(push, "nobody", "Ana", "hi", data()));
    // Without an executor the answer is false although "dev-1" has a subscription.
    push->executor = {};
    test::PushServiceStandIn service(subscriber);
    subscribe("dev-1", service.endpoint());
    EXPECT_FALSE(notify_push_device(push, "dev-1", "Ana", "hi", data()));  // nothing to send it on
}

// A chat body of up to 2000 characters can take more than one record: it is cut to fit instead.
TEST(PushPayload, ABodyTooLongForOneMessageIsCutAtACharacterBoundary) {
    const Json data = Json::parse(R"({"type":"chat","from":"Ana"})");
    struct Case {
        const char* name;
        std::string unit;  // repeated to make the body
    } cases[] = {
        {"ascii", "a"},
        {"two-byte", "\xc3\xa9"},
        {"three-byte", "\xe2\x82\xac"},
        {"four-byte", "\xf0\x9f\x98\x80"},
        {"escaped quote", "\"x"},
        {"control characters", "\x01\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body;
        while (body.size() < 6000) body += c.unit;
        Json payload = build_push_payload("Ana", body, data);
        std::string kept = payload["body"];
        std::size_t size = to_compact(payload).size();
        EXPECT_LE(size, kMaxPushPayload);
        EXPECT_TRUE(is_valid_utf8(kept));
        EXPECT_EQ(body.compare(0, kept.size(), kept), 0) << "not a prefix";
        // Six bytes is the most that one character of these bodies takes when written out. If six
        // more still fitted, another character could have been kept.
        EXPECT_GT(size + 6, kMaxPushPayload) << "cut more than one character too many";
        EXPECT_EQ(payload["data"], data);
    }
    // A short body has to come through unchanged.
    std::string fits(500, 'b');
    EXPECT_EQ(build_push_payload("Ana", fits, data)["body"], fits);
}

TEST_F(PushDelivery, ALongBodyIsDeliveredCutWithinOneMessage) {
    test::PushServiceStandIn service(subscriber);
    subscribe("dev-1", service.endpoint());
    std::string body;
    for (int i = 0; i < 2000; ++i) body += "\xe2\x82\xac";  // 2000 characters, 6000 bytes
    ASSERT_TRUE(notify_push_device(push, "dev-1", "Ana", body, data()));
    EXPECT_EQ(wait_ended().status, 201u);
    auto got = service.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].faults.empty()) << got[0].faults.front();
    // The limit is on the encrypted body, which includes the 86-byte header and the authentication
    // tag, so less than 4096 bytes is left for the JSON.
    EXPECT_LE(got[0].body.size(), 4096u);
    std::string kept = Json::parse(got[0].payload)["body"];
    // Guards against cutting far too much: over 3000 bytes means more than 1000 of the three-byte
    // characters arrive.
    EXPECT_GT(kept.size(), 3000u);
    EXPECT_EQ(body.compare(0, kept.size(), kept), 0);
}

}  // namespace
}  // namespace vorn
