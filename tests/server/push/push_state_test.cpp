/*
 * Drives init_push and the subscription calls against real files in a folder made for each test,
 * and checks both what they return and what is left on disk. The key tests make several push
 * states in one folder, so a later start finds the key file as the test left it. The subscription
 * tests share one push state and one subscriber's keys, and read the JSON file again after a
 * change. The file paths come from environment variables, which the base SetUp must set before the
 * first start. No push is sent here.
 */
#include "server/push/push_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/push/base64url.hpp"
#include "server/push/p256.hpp"
#include "server/push/push_endpoint.hpp"
#include "common/store_file.hpp"
#include "tests/server/push/push_fixture.hpp"
#include "tests/server/push/push_service_stand_in.hpp"
#include "tests/support/console_capture.hpp"

namespace vorn {
namespace {

using test::ConsoleCapture;
namespace fs = std::filesystem;

class PushKeys : public test::PushFolder {
protected:
    // Reads the disk on each call. A missing file throws from value() and broken JSON from
    // parse(), which fails the test.
    Json key_doc() const { return Json::parse(read_file_bytes(key_file).value()); }
};

TEST_F(PushKeys, FirstStartMakesAnOwnerOnlyKeyFileAndTheSecondReusesIt) {
    std::string first_key, private_text;
    {
        // In a block of their own, so that these captures end before the one for the second start
        // begins.
        ConsoleCapture out(stdout), err(stderr);
        first_key = push_public_key(*start_push());
        private_text = key_doc()["privateKey"].get<std::string>();
        EXPECT_EQ(out.text(), "[push] made a new VAPID key pair in " + key_file.string() + "\n");
        // Both streams are searched for the private key: a start may name the file but not print
        // the secret.
        EXPECT_EQ(out.text().find(private_text), std::string::npos);
        EXPECT_EQ(err.text().find(private_text), std::string::npos);
    }
    Json doc = key_doc();
    ASSERT_EQ(doc.size(), 2u);
    // Json keeps insertion order, so this checks the order in the file; sorted by name, privateKey
    // would come first.
    EXPECT_EQ(doc.begin().key(), "publicKey");
    EXPECT_EQ(doc["publicKey"], first_key);
    // Unpadded base64url of 65 bytes, an uncompressed P-256 point: 520 bits at 6 per character
    // round up to 87. The private scalar is 32 bytes, 256 bits, which gives 43.
    EXPECT_EQ(first_key.size(), 87u);
    EXPECT_EQ(private_text.size(), 43u);
    EXPECT_EQ(read_file_bytes(key_file).value(), to_pretty(doc));
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ConsoleCapture out(stdout);
    EXPECT_EQ(push_public_key(*start_push()), first_key);
    EXPECT_EQ(out.text(), "");
}

TEST_F(PushKeys, ThePublicKeyIsAlwaysDerivedFromThePrivateOne) {
    std::string real = push_public_key(*start_push());
    Json doc = key_doc();
    // The private key is left intact, so the pair is still usable; the start has to compute the
    // public half from it and ignore the edited text.
    doc["publicKey"] = "BAAAedited";
    ASSERT_EQ(write_file_atomic(key_file, to_pretty(doc)), "");
    EXPECT_EQ(push_public_key(*start_push()), real);
}

TEST_F(PushKeys, AKeyFileCopiedInWithWidePermissionsIsMadeOwnerOnly) {
    start_push();
    // The key itself stays valid, so the second start takes the path that reuses the file and has
    // to tighten its mode there.
    ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
    start_push();
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PushKeys, AnUnusablePrivateKeyGivesANewPairAndTheOldFileIsKeptAside) {
    // n, the group order, is one past the largest scalar.
    const Bytes order = test::from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    Bytes zero(32, 0);
    // A valid secret, so the padded case differs from a usable file by its trailing "=" alone: 44
    // characters instead of 43. It is also the key that must not come back after the start.
    const std::string good = encode_base64url(make_p256_secret());
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"padded", R"({"privateKey": ")" + good + R"(="})"},
        {"group order", R"({"privateKey": ")" + encode_base64url(order) + R"("})"},
        {"zero", R"({"privateKey": ")" + encode_base64url(zero) + R"("})"},
        {"31 bytes", R"({"privateKey": ")" + encode_base64url(Bytes(31, 7)) + R"("})"},
        {"not text", R"({"privateKey": 5})"},
        {"not JSON", "{"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins with its own bad file and must end with a new pair, reported on stdout.
        // The public key in the file is compared with the one the push state gives, so disk and
        // memory agree.
        ASSERT_EQ(write_file_atomic(key_file, c.text), "");
        ConsoleCapture out(stdout), err(stderr);
        auto push = start_push();
        EXPECT_EQ(out.text(), "[push] made a new VAPID key pair in " + key_file.string() + "\n");
        EXPECT_NE(key_doc()["privateKey"], good);
        EXPECT_EQ(key_doc()["publicKey"], push_public_key(*push));
        // Removes the new pair but not the file set aside, so those add up over the cases and can
        // be counted at the end.
        fs::remove(key_file);
    }
    // The unusable files were set aside beside it, not overwritten.
    std::size_t aside = 0;
    // rfind with position 0 matches only at the start of the name. Six cases must leave six files,
    // so the names have to differ even when they are made in quick succession.
    for (auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("vapid_keys.json.bad-", 0) == 0) ++aside;
    EXPECT_EQ(aside, std::size(cases));
}

TEST_F(PushKeys, AKeyFileThatCannotBeWrittenMeansNoPush) {
    // The parent folder is not created for the key file, so the write fails. init_push is called
    // directly because start_push would report the error as a test failure.
    fs::path missing = dir / "no-such-folder" / "vapid_keys.json";
    setenv("VORN_VAPID_FILE", missing.c_str(), 1);
    auto made = init_push();
    ASSERT_TRUE(std::holds_alternative<std::string>(made));
    EXPECT_EQ(std::get<std::string>(made), missing.string() + ": No such file or directory (os error 2)");
}

class PushSubscriptions : public test::PushFolder {
protected:
    void SetUp() override {
        // Has to come first: it points the environment at this test's files before the push state
        // is made.
        PushFolder::SetUp();
        push = start_push();
    }
    bool subscribe(const std::string& device, const std::string& endpoint = "https://push.example.net/s/1") {
        // add_push_subscription returns an error text or nothing, so an empty result becomes true.
        return !add_push_subscription(*push, device, endpoint, subscriber.keys());
    }
    std::vector<std::string> devices() const {
        // Lists the devices in file order, which lets the tests tell replacing in place from
        // removing and appending.
        std::vector<std::string> out;
        Json file = push_file();
        for (auto it = file.begin(); it != file.end(); ++it) out.push_back(it.key());
        return out;
    }
    Json push_file() const { return Json::parse(subs_text()); }

    // A member of the derived class, so this reference is dropped before the base's io, whose
    // executor the state holds.
    std::shared_ptr<PushState> push;
    test::Subscriber subscriber;
};

TEST_F(PushSubscriptions, ASecondSubscribeReplacesTheFirstInItsPlace) {
    ASSERT_TRUE(subscribe("a", "https://push.example.net/s/old"));
    ASSERT_TRUE(subscribe("b"));
    ASSERT_TRUE(subscribe("a", "https://push.example.net/s/new"));
    // a stays first; had it been removed and added again, the order would be b, a.
    EXPECT_EQ(devices(), (std::vector<std::string>{"a", "b"}));
    Json a = push_file()["a"];
    EXPECT_EQ(a.begin().key(), "endpoint");
    EXPECT_EQ(a["endpoint"], "https://push.example.net/s/new");
    EXPECT_EQ(a["keys"], subscriber.keys());
    EXPECT_EQ(subs_text(), to_pretty(push_file()));
}

TEST_F(PushSubscriptions, RemovingAnEntryMovesTheLastIntoItsPlace) {
    // Removing a from a, b, c puts c in its place and gives c, b, not b, c. Then b is the last
    // itself, so nothing moves, and removing c leaves an empty object in the file.
    for (auto d : {"a", "b", "c"}) ASSERT_TRUE(subscribe(d));
    remove_push_subscription(*push, "a");
    EXPECT_EQ(devices(), (std::vector<std::string>{"c", "b"}));
    remove_push_subscription(*push, "b");
    EXPECT_EQ(devices(), (std::vector<std::string>{"c"}));
    remove_push_subscription(*push, "c");
    EXPECT_EQ(subs_text(), "{}");
}

TEST_F(PushSubscriptions, RemovingADeviceWithoutAnEntryWritesNothing) {
    // Written on one line, unlike the pretty form a save produces, so even a rewrite with the same
    // content would show.
    const std::string hand_written = R"({"a": {"endpoint": "https://x.example/1", "keys": {}}})";
    ASSERT_EQ(write_file_atomic(subs_file, hand_written), "");
    remove_push_subscription(*push, "b");
    EXPECT_EQ(subs_text(), hand_written);
}

TEST_F(PushSubscriptions, AnUnusableFileReadsAsEmptyAndTheNextSubscribeStartsAFreshOne) {
    // Valid JSON but an array, so parsing succeeds and it is the shape that makes the file
    // unusable.
    ASSERT_EQ(write_file_atomic(subs_file, "[1, 2]"), "");
    ConsoleCapture err(stderr);
    EXPECT_TRUE(load_push_subscriptions(*push).empty());
    ASSERT_TRUE(subscribe("a"));
    EXPECT_EQ(devices(), (std::vector<std::string>{"a"}));
}

// Keys are stored as the page sent them (a push checks them); the endpoint must be an https URL
// whose host is not written as an address of this machine or its network.
TEST_F(PushSubscriptions, OnlyHttpsEndpointsOfPublicHostsAreStored) {
    const std::string refused(PUSH_ENDPOINT_REFUSED);
    // Short and numeric hosts are covered too: 127.1, 0x7f.0.0.1 and 2130706433 (127 * 16777216 +
    // 1) all stand for 127.0.0.1. The two size cases go just over: the endpoint adds a
    // 25-character prefix to its limit, and the key's value alone fills the other limit before
    // names and quotes are counted.
    struct Case {
        std::string endpoint;
        Json keys;
        std::string error;  // empty: stored
    } cases[] = {
        {"https://fcm.googleapis.com/fcm/send/abc", subscriber.keys()},
        {"HTTPS://push.example.net/s/1", subscriber.keys()},
        {"https://push.example.net/s/1", Json::object()},
        {"https://push.example.net/s/1", {{"p256dh", "BAAA"}, {"auth", 5}}},
        {"https://8.8.8.8/p", subscriber.keys()},
        {"https://[2a00:1450::1]/p", subscriber.keys()},
        {"https://172.32.0.1/p", subscriber.keys()},
        {"https://100.128.0.1/p", subscriber.keys()},
        {"https://[2002:808:808::1]/p", subscriber.keys()},
        {"http://push.example.net/s/1", subscriber.keys(), refused},
        {"file:///etc/passwd", subscriber.keys(), refused},
        {"/s/1", subscriber.keys(), refused},
        {"push.example.net/s/1", subscriber.keys(), refused},
        {"https:///s/1", subscriber.keys(), refused},
        {"https://user@push.example.net/s/1", subscriber.keys(), refused},
        {"https://push.example.net:0/s", subscriber.keys(), refused},
        {"https://push example.net/s", subscriber.keys(), refused},
        {"https://127.0.0.1:8443/p", subscriber.keys(), refused},
        {"https://[::1]:8443/p?x=1", subscriber.keys(), refused},
        {"https://localhost/p", subscriber.keys(), refused},
        {"https://LocalHost./p", subscriber.keys(), refused},
        {"https://push.localhost/p", subscriber.keys(), refused},
        {"https://10.1.2.3/p", subscriber.keys(), refused},
        {"https://172.16.0.1/p", subscriber.keys(), refused},
        {"https://192.168.1.1/p", subscriber.keys(), refused},
        {"https://100.64.0.1/p", subscriber.keys(), refused},
        {"https://169.254.169.254/latest", subscriber.keys(), refused},
        {"https://0.0.0.0/p", subscriber.keys(), refused},
        {"https://224.0.0.1/p", subscriber.keys(), refused},
        {"https://[fd12:3456::1]/p", subscriber.keys(), refused},
        {"https://[fe80::1]/p", subscriber.keys(), refused},
        {"https://[::ffff:127.0.0.1]/p", subscriber.keys(), refused},
        {"https://[::ffff:192.168.0.1]/p", subscriber.keys(), refused},
        {"https://127.1/p", subscriber.keys(), refused},
        {"https://2130706433/p", subscriber.keys(), refused},
        {"https://0x7f.0.0.1/p", subscriber.keys(), refused},
        {"https://[2002:7f00:1::]/p", subscriber.keys(), refused},
        {"https://[2001:0:4136:e378:8000:63bf:80ff:fffe]/p", subscriber.keys(), refused},
        {"https://[64:ff9b:1::7f00:1]/p", subscriber.keys(), refused},
        {"https://198.18.0.1/p", subscriber.keys(), refused},
        {"https://203.0.113.9/p", subscriber.keys(), refused},
        {"https://push.example.net/" + std::string(PUSH_MAX_ENDPOINT_BYTES, 'p'), subscriber.keys(),
         "push subscription too large"},
        {"https://push.example.net/s/1", {{"p256dh", std::string(PUSH_MAX_KEYS_BYTES, 'k')}},
         "push subscription too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        // Without this, a file stored by an earlier case would still be there, and the exists
        // check would say nothing about this one.
        fs::remove(subs_file);
        auto error = add_push_subscription(*push, "dev", c.endpoint, c.keys);
        EXPECT_EQ(error.value_or(""), c.error);
        EXPECT_EQ(fs::exists(subs_file), c.error.empty());
        if (c.error.empty()) {
            // Holds for the empty object and for an auth that is a number as well: both are stored
            // unaltered.
            EXPECT_EQ(push_file()["dev"]["keys"], c.keys);
        }
    }
}

// The file holds a bounded number of devices, so it always reads back; a device already in it
// may still change its subscription.
TEST_F(PushSubscriptions, AFullFileTakesNoNewDevices) {
    Json file = Json::object();
    Json entry = {{"endpoint", "https://push.example.net/s/1"}, {"keys", subscriber.keys()}};
    // Fills the file to exactly the limit without going through add_push_subscription. One more
    // device is then refused, while d5, already counted, can still be updated.
    for (std::size_t i = 0; i < PUSH_MAX_SUBSCRIPTIONS; ++i) file["d" + std::to_string(i)] = entry;
    ASSERT_EQ(write_file_atomic(subs_file, to_pretty(file)), "");
    EXPECT_EQ(add_push_subscription(*push, "one-more", "https://push.example.net/s/2", subscriber.keys()),
              "too many push subscriptions");
    EXPECT_EQ(add_push_subscription(*push, "d5", "https://push.example.net/s/2", subscriber.keys()), std::nullopt);
    Json read = load_push_subscriptions(*push);
    // The refused device left nothing behind and the update of d5 added no entry, so the size is
    // still the limit.
    EXPECT_EQ(read.size(), PUSH_MAX_SUBSCRIPTIONS);
    EXPECT_EQ(read["d5"]["endpoint"], "https://push.example.net/s/2");
}

}  // namespace
}  // namespace vorn
