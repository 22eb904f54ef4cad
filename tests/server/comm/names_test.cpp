// Names over "/ws": hello, register, claim, taken, rename and a person following its owner to a
// new browser; claims racing for one free name; the most people claims may create.
#include <gtest/gtest.h>

#include <thread>

#include "server/comm/comm_people.hpp"
#include "server/comm/comm_presence.hpp"
#include "tests/server/comm/comm_fixture.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

using CommNamesTest = CommTest;

TEST_F(CommNamesTest, ClaimThenHelloAndRegisterFromTheSameDevice) {
    start();
    auto first = page();
    EXPECT_EQ(first->request("commHello", {{"deviceId", "d1"}}), (Json{{"ok", true}, {"name", nullptr}}));
    EXPECT_EQ(first->claim("d1", "  Anna   Maria "), (Json{{"ok", true}, {"clientId", "Anna Maria"}, {"name", "Anna Maria"}}));

    auto second = page();
    EXPECT_EQ(second->request("commHello", {{"deviceId", "d1"}}), (Json{{"ok", true}, {"name", "Anna Maria"}}));
    EXPECT_EQ(second->request("commRegister", {{"deviceId", "d1"}}),
              (Json{{"ok", true}, {"clientId", "Anna Maria"}, {"name", "Anna Maria"}}));
    // A device that owns a name and claims another keeps the one it has.
    EXPECT_EQ(second->claim("d1", "Other")["name"], "Anna Maria");

    Json people = read_json("comm_people.json");
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people["Anna Maria"]["device"], "d1");
    EXPECT_EQ(people["Anna Maria"]["since"], clock.unix_ms.load());
    EXPECT_FALSE(people["Anna Maria"].contains("login"));  // no session cookie, no login
}

TEST_F(CommNamesTest, RegisterOfAnUnknownDeviceAnswersTheConnectionId) {
    start();
    auto p = page();
    Json reply = p->request("commRegister", {{"deviceId", "nobody"}});
    EXPECT_EQ(reply["name"], nullptr);
    std::string id = reply["clientId"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(p->request("commRegister", Json::object())["clientId"], id);  // kept for the socket's life
}

TEST_F(CommNamesTest, ClaimsOfATakenOrBadName) {
    start();
    named_page("Anna");
    auto p = page();
    struct Case {
        Json fields;
        Json reply;
    } cases[] = {
        {{{"deviceId", "d2"}, {"name", "ANNA"}}, {{"ok", false}, {"error", "taken"}}},
        {{{"deviceId", "d2"}, {"name", "a<b"}}, {{"ok", false}, {"error", "invalid"}}},
        {{{"deviceId", "d2"}, {"name", "\t\t"}}, {{"ok", false}, {"error", "invalid"}}},
        {{{"deviceId", "d2"}, {"name", std::string(25, 'x')}}, {{"ok", false}, {"error", "invalid"}}},
        {{{"deviceId", "d2"}, {"name", 42}}, {{"ok", false}, {"error", "invalid"}}},
        {{{"deviceId", "d2"}}, {{"ok", false}, {"error", "invalid"}}},
        {{{"deviceId", ""}, {"name", "Bo"}}, {{"ok", false}, {"error", "deviceId is required"}}},
        {{{"deviceId", 7}, {"name", "Bo"}}, {{"ok", false}, {"error", "deviceId is required"}}},
        {{{"name", "Bo"}}, {{"ok", false}, {"error", "deviceId is required"}}},
    };
    for (auto& c : cases) EXPECT_EQ(p->request("commClaim", c.fields), c.reply) << c.fields;
    EXPECT_EQ(read_json("comm_people.json").size(), 1u);

    EXPECT_EQ(p->request("commCheckName", {{"name", "anna"}, {"deviceId", "d2"}}), (Json{{"ok", true}, {"free", false}}));
    EXPECT_EQ(p->request("commCheckName", {{"name", "anna"}, {"deviceId", "device-Anna"}}),
              (Json{{"ok", true}, {"free", true}}));
    EXPECT_EQ(p->request("commCheckName", {{"name", "<>"}}), (Json{{"ok", true}, {"free", false}, {"invalid", true}}));
    EXPECT_EQ(p->request("commCheckName", {{"name", "Bo"}}), (Json{{"ok", true}, {"free", true}}));
}

TEST_F(CommNamesTest, ANameUnseenFor180DaysWithNoPageOpenIsFreeAgain) {
    start();
    named_page("Anna")->close();
    ASSERT_TRUE(eventually([&] { return !is_comm_name_online(*server->comm, "Anna"); }));
    auto p = page();
    clock.advance(std::chrono::milliseconds(COMM_NAME_HOLD_MS - 1));
    EXPECT_EQ(p->claim("d2", "anna")["error"], "taken");
    clock.advance(1ms);
    EXPECT_EQ(p->claim("d2", "anna")["name"], "anna");
    Json people = read_json("comm_people.json");
    EXPECT_EQ(people.size(), 1u);
    EXPECT_EQ(people["anna"]["device"], "d2");
}

TEST_F(CommNamesTest, APageOpenKeepsANameHeldPast180Days) {
    start();
    auto anna = named_page("Anna");
    clock.advance(std::chrono::milliseconds(COMM_NAME_HOLD_MS + 1));
    EXPECT_EQ(page()->claim("d2", "Anna")["error"], "taken");
}

TEST_F(CommNamesTest, ThePersonFollowsItsSessionToANewBrowser) {
    start();
    auto old_browser = named_page("Anna", "token-1");
    EXPECT_TRUE(read_json("comm_people.json")["Anna"].contains("login"));

    // Another session on a new device is a stranger; without a device id nothing is looked up.
    EXPECT_EQ(page("token-2")->request("commHello", {{"deviceId", "new"}})["name"], nullptr);
    auto new_browser = page("token-1");
    EXPECT_EQ(new_browser->request("commHello", Json::object())["name"], nullptr);
    EXPECT_EQ(new_browser->request("commHello", {{"deviceId", "new"}})["name"], "Anna");
    EXPECT_EQ(read_json("comm_people.json")["Anna"]["device"], "new");
    // The old device is no longer Anna's.
    EXPECT_EQ(page()->request("commHello", {{"deviceId", "device-Anna"}})["name"], nullptr);
}

TEST_F(CommNamesTest, RenameMovesThePersonTheHistoryAndEveryPage) {
    start();
    auto anna = named_page("Anna");
    auto anna2 = page();
    anna2->request("commRegister", {{"deviceId", "device-Anna"}});
    auto bo = named_page("Bo");
    ASSERT_EQ(anna->request("commChatMessage", {{"to", "Bo"}, {"text", "hi"}})["ok"], true);
    ASSERT_EQ(bo->request("commChatMessage", {{"to", "Anna"}, {"text", "hey"}})["ok"], true);

    EXPECT_EQ(anna->request("commRename", {{"name", " Annie "}}), (Json{{"ok", true}, {"name", "Annie"}}));
    for (auto* p : {anna.get(), anna2.get(), bo.get()}) {
        EXPECT_EQ(p->next("commNameChanged"), (Json{{"type", "commNameChanged"}, {"from", "Anna"}, {"to", "Annie"}}));
        Json users = p->next("commUsers", [](const Json& m) { return m["users"][0]["clientId"] == "Annie"; });
        EXPECT_EQ(users["users"].size(), 2u);
    }
    Json history = bo->request("commGetChatHistory")["messages"];
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0]["from"], "Annie");
    EXPECT_EQ(history[0]["fromName"], "Annie");
    EXPECT_EQ(history[1]["to"], "Annie");
    EXPECT_EQ(read_json("comm_chat.json")[0]["from"], "Annie");
    Json people = read_json("comm_people.json");
    EXPECT_FALSE(people.contains("Anna"));
    EXPECT_EQ(people["Annie"]["device"], "device-Anna");
    // Both pages of the person followed.
    EXPECT_EQ(anna2->request("commChatMessage", {{"to", "Bo"}, {"text", "x"}})["ok"], true);
    EXPECT_EQ(bo->next("commChatMessage", [](const Json& m) { return m["text"] == "x"; })["from"], "Annie");
}

TEST_F(CommNamesTest, RenameRules) {
    start();
    auto anna = named_page("Anna");
    named_page("Bo");
    EXPECT_EQ(page()->request("commRename", {{"name", "X"}})["error"], "Choose a name first");
    EXPECT_EQ(anna->request("commRename", {{"name", "b'"}})["error"], "invalid");
    EXPECT_EQ(anna->request("commRename", {{"name", "BO"}})["error"], "taken");
    // Renaming to the name it has changes nothing and starts no pause.
    EXPECT_EQ(anna->request("commRename", {{"name", "Anna"}}), (Json{{"ok", true}, {"name", "Anna"}}));
    EXPECT_EQ(anna->request("commRename", {{"name", "ANNA"}})["name"], "ANNA");  // case only: never taken by itself
    clock.advance(30s);
    EXPECT_EQ(anna->request("commRename", {{"name", "Ann"}})["error"], "wait");
    clock.advance(30s);
    EXPECT_EQ(anna->request("commRename", {{"name", "Ann"}})["name"], "Ann");
    Json people = read_json("comm_people.json");
    EXPECT_EQ(people.size(), 2u);
    EXPECT_TRUE(people.contains("Ann"));
}

// Two devices claim one free name at the same moment, many times: exactly one wins each time, and
// the loser's claim never removes the winner.
TEST_F(CommNamesTest, ClaimsRacingForOneFreeNameHaveOneWinner) {
    start();
    for (int round = 0; round < 200; ++round) {
        auto left = page();
        auto right = page();
        std::string name = "Name" + std::to_string(round);
        Json a, b;
        std::thread other([&] { b = right->claim("right-" + std::to_string(round), name); });
        a = left->claim("left-" + std::to_string(round), name);
        other.join();
        int wins = (a["ok"] == true) + (b["ok"] == true);
        ASSERT_EQ(wins, 1) << a << b;
        const Json& loser = a["ok"] == true ? b : a;
        ASSERT_EQ(loser["error"], "taken");
        std::string winner_device = (a["ok"] == true ? "left-" : "right-") + std::to_string(round);
        ASSERT_EQ(get_person_device(*server->comm, name), winner_device);
    }
    EXPECT_EQ(read_json("comm_people.json").size(), 200u);
}

// The device id is what a page says it is, request by request: a page that named one device can
// be recognised as another, and claim for a third.
TEST_F(CommNamesTest, APageSpeaksForTheDeviceEachRequestNames) {
    start();
    named_page("Anna");
    auto p = page();
    EXPECT_EQ(p->request("commHello", {{"deviceId", "mine"}})["name"], nullptr);
    EXPECT_EQ(p->request("commHello", {{"deviceId", "device-Anna"}})["name"], "Anna");
    EXPECT_EQ(p->claim("other", "Zed"), (Json{{"ok", true}, {"clientId", "Zed"}, {"name", "Zed"}}));
    Json people = read_json("comm_people.json");
    EXPECT_EQ(people.size(), 2u);
    EXPECT_EQ(people["Zed"]["device"], "other");
    // An empty device id is one too, for hello; a claim needs a real one.
    EXPECT_EQ(p->request("commHello", {{"deviceId", ""}})["name"], nullptr);
    EXPECT_EQ(p->claim("", "Bo"), (Json{{"ok", false}, {"error", "deviceId is required"}}));
}

// Claims stop at a number of people that the people file can always hold and read back; a stale
// holder of the same name still gives way when the list is full.
TEST_F(CommNamesTest, ClaimsStopAtTheMostPeopleTheFileReadsBack) {
    Json people = Json::object();
    std::int64_t now = clock.unix_ms;
    for (std::size_t i = 1; i < COMM_MAX_PEOPLE; ++i)
        people["P" + std::to_string(i)] = {{"device", "d" + std::to_string(i)}, {"since", now}, {"lastSeen", now}};
    people["Old"] = {{"device", "d-old"}, {"since", 0}, {"lastSeen", 0}};  // not seen for 180 days and more
    ASSERT_EQ(write_file_atomic(folder / "comm_people.json", to_pretty(people)), "");
    start();
    ASSERT_EQ(server->comm->people.size(), COMM_MAX_PEOPLE);

    auto p = page();
    EXPECT_EQ(p->claim("new-1", "Newcomer"), (Json{{"ok", false}, {"error", "too many people"}}));
    EXPECT_EQ(p->claim("new-2", "OLD")["name"], "OLD");  // takes the stale person's place
    EXPECT_EQ(p->claim("new-3", "Another"), (Json{{"ok", false}, {"error", "too many people"}}));
    // The people a device already owns are still found.
    EXPECT_EQ(p->claim("d7", "Anything")["name"], "P7");

    start();  // the file, full, reads back whole
    EXPECT_EQ(server->comm->people.size(), COMM_MAX_PEOPLE);
    EXPECT_EQ(get_person_device(*server->comm, "OLD"), "new-2");
}

}  // namespace
}  // namespace vorn::test
