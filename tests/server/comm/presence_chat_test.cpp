// Presence, the users list and chat over "/ws": who is online, who receives which message, what the
// history shows to whom, and the requests that are refused.
#include <gtest/gtest.h>

#include "server/comm/comm_presence.hpp"
#include "tests/server/comm/comm_fixture.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

using CommPresenceChatTest = CommTest;

// Finds a person by exact clientId. It returns by value, so an absent person yields a null that
// callers can index: ["lastSeen"] on it is null again, equals no number, and a waiting predicate
// simply keeps waiting. The message itself must have a "users" list.
Json user_entry(const Json& users, const std::string& name) {
    for (auto& u : users["users"])
        if (u["clientId"] == name) return u;
    return nullptr;
}

TEST_F(CommPresenceChatTest, UsersListOrderOnlineAndLastSeen) {
    start();
    auto watcher = page();
    watcher->request("commVisible");  // any first request makes it a receiver of users lists
    auto bea = named_page("Bea");
    auto adam = named_page("adam");
    auto carl = named_page("Carl");
    // Each new name may send a list of its own, so shorter lists can arrive first; the size tells
    // the complete one apart.
    Json users = watcher->next("commUsers", [](const Json& m) { return m["users"].size() == 3; });
    // The order ignores case: by bytes "adam" would come after "Bea" and "Carl". Comparing the
    // whole message also fails on an additional field, so nothing such as a device id can slip
    // into the list unnoticed.
    EXPECT_EQ(users, Json::parse(R"({"type":"commUsers","users":[
        {"clientId":"adam","displayName":"adam","online":true,"lastSeen":1700000000000},
        {"clientId":"Bea","displayName":"Bea","online":true,"lastSeen":1700000000000},
        {"clientId":"Carl","displayName":"Carl","online":true,"lastSeen":1700000000000}]})"));

    // Registering with a device id that already has a name makes this page another one of Bea's,
    // with no second claim.
    auto bea2 = page();
    bea2->request("commRegister", {{"deviceId", "device-Bea"}});
    // The step gives the coming close a time of its own, 1700000000000 + 5000, by which the
    // watcher recognises the list that this close caused.
    clock.advance(5s);
    bea->close();
    users = watcher->next("commUsers", [](const Json& m) { return user_entry(m, "Bea")["lastSeen"] == 1700000005000; });
    EXPECT_EQ(user_entry(users, "Bea")["online"], true);  // her second page is still open
    clock.advance(5s);
    bea2->close();
    // The last page is gone now, so the same kind of update carries online false, with the time
    // 1700000010000.
    users = watcher->next("commUsers", [](const Json& m) { return user_entry(m, "Bea")["lastSeen"] == 1700000010000; });
    EXPECT_EQ(user_entry(users, "Bea")["online"], false);
    // The file is read without waiting, so the new time has to be on disk by the time the list
    // reaches the watcher.
    EXPECT_EQ(read_json("comm_people.json")["Bea"]["lastSeen"], 1700000010000);
}

// The rows build on each other through one page. Each value that should count as visible follows a
// plain false, so a true result proves that the request changed the flag and not that it was left
// alone.
TEST_F(CommPresenceChatTest, VisibleFlagTakesOnlyAJsonFalseAsHidden) {
    start();
    auto anna = named_page("Anna");
    struct Case {
        Json fields;
        bool visible;
    } cases[] = {
        {{{"visible", false}}, false}, {{{"visible", "no"}}, true}, {{{"visible", false}}, false},
        {{{"visible", 0}}, true},      {{{"visible", false}}, false}, {Json::object(), true},
    };
    for (auto& c : cases) {
        EXPECT_EQ(anna->request("commVisible", c.fields), (Json{{"ok", true}}));
        EXPECT_EQ(is_comm_name_visible(*server->comm, "Anna"), c.visible) << c.fields;
        // Hidden is not offline: an open page keeps its person online whatever the flag says.
        EXPECT_TRUE(is_comm_name_online(*server->comm, "Anna"));
    }
}

TEST_F(CommPresenceChatTest, ChatReachesThePagesItConcerns) {
    start();
    auto anna = named_page("Anna");
    auto bo = named_page("Bo");
    auto cy = named_page("Cy");
    auto unnamed = page();
    // This request makes the page a receiver of users lists, which the check further down needs as
    // its marker.
    unnamed->request("commVisible");

    Json sent = anna->request("commChatMessage", {{"text", "to all"}});
    ASSERT_EQ(sent["ok"], true);
    // The sender is in the loop too: her own page shows the message from the broadcast, under the
    // id that the reply gave her.
    for (auto* p : {anna.get(), bo.get(), cy.get()}) {
        Json m = p->next("commChatMessage");
        EXPECT_EQ(m["id"], sent["id"]);
        EXPECT_EQ(m["to"], nullptr);
        EXPECT_EQ(m["from"], "Anna");
        EXPECT_EQ(m["fromName"], "Anna");
        EXPECT_EQ(m["timestamp"], clock.unix_ms.load());
    }
    // A private message goes to both ends, the recipient and the sender, and Cy's queue must stay
    // without it.
    ASSERT_EQ(anna->request("commChatMessage", {{"to", "Bo"}, {"text", "to Bo"}})["ok"], true);
    EXPECT_EQ(bo->next("commChatMessage")["text"], "to Bo");
    EXPECT_EQ(anna->next("commChatMessage")["text"], "to Bo");
    ASSERT_EQ(anna->request("commChatMessage", {{"to", "Anna"}, {"text", "note"}})["ok"], true);
    // An empty "to" means everyone, like a missing one. Sent right after the note, it also acts as
    // a marker: a second copy of the note would arrive before it.
    ASSERT_EQ(anna->request("commChatMessage", {{"to", ""}, {"text", "all again"}})["ok"], true);
    EXPECT_EQ(anna->next("commChatMessage")["text"], "note");  // once, not twice
    EXPECT_EQ(anna->next("commChatMessage")["text"], "all again");
    EXPECT_EQ(bo->next("commChatMessage")["text"], "all again");
    EXPECT_EQ(cy->next("commChatMessage")["text"], "all again");  // nothing private came before it

    // The unnamed page received none of them: the users list of a new person reaches it first.
    named_page("Dee");
    // Dee is the fourth name after Anna, Bo and Cy, so a list of four was sent after all the chat
    // above. Whatever chat had been sent to this page would already be waiting in its queue.
    unnamed->next("commUsers", [](const Json& m) { return m["users"].size() == 4; });
    EXPECT_TRUE(unnamed->take("commChatMessage").empty());

    // Keeps the order of the reply, so the comparisons below check the order of the history as
    // well as its content.
    auto texts = [](const Json& reply) {
        std::vector<std::string> out;
        for (auto& m : reply["messages"]) out.push_back(m["text"]);
        return out;
    };
    using Texts = std::vector<std::string>;
    EXPECT_EQ(texts(bo->request("commGetChatHistory")), (Texts{"to all", "to Bo", "all again"}));
    EXPECT_EQ(texts(cy->request("commGetChatHistory")), (Texts{"to all", "all again"}));
    // A page without a name gets no live chat, yet may read the public part of the history.
    EXPECT_EQ(texts(unnamed->request("commGetChatHistory")), (Texts{"to all", "all again"}));
    EXPECT_EQ(texts(anna->request("commGetChatHistory")), (Texts{"to all", "to Bo", "note", "all again"}));
}

TEST_F(CommPresenceChatTest, AMessageForAPersonAwayWaitsInTheirHistory) {
    start();
    // Bo must have claimed the name once, or the message would be refused as "unknown"; closing
    // the page leaves a known person who is away.
    named_page("Bo")->close();
    auto anna = named_page("Anna");
    ASSERT_EQ(anna->request("commChatMessage", {{"to", "Bo"}, {"text", "later"}})["ok"], true);
    auto bo = page();
    bo->request("commRegister", {{"deviceId", "device-Bo"}});
    EXPECT_EQ(bo->request("commGetChatHistory")["messages"][0]["text"], "later");
}

TEST_F(CommPresenceChatTest, TextsAreCutAndRefusedMessagesChangeNothing) {
    start();
    auto anna = named_page("Anna");
    // 2500 characters against a limit of 2000: the message is shortened and accepted, not refused.
    std::string long_text(2500, 'x');
    ASSERT_EQ(anna->request("commChatMessage", {{"text", long_text}})["ok"], true);
    EXPECT_EQ(anna->next("commChatMessage")["text"], std::string(2000, 'x'));

    // A bad attachment id refuses the whole message even though its text is fine. The path in the
    // first such row points from the attachments folder at the people file, so it must fail on its
    // form, not for want of a file.
    struct Case {
        Json fields;
        std::string error;
    } cases[] = {
        {{{"text", ""}}, "empty"},
        {{{"text", " \t\n "}}, "empty"},
        {{{"text", 5}}, "empty"},
        {Json::object(), "empty"},
        {{{"text", "hi"}, {"to", "Nobody"}}, "unknown"},
        {{{"text", "hi"}, {"to", "anna"}}, "unknown"},  // names are exact here
        {{{"text", "hi"}, {"file", {{"id", "../comm_people.json"}}}}, "no such file"},
        {{{"text", "hi"}, {"file", {{"id", "0b0e6a4c-3a0a-4a6e-8b1c-2d7e0f3b9a10"}}}}, "no such file"},
        {{{"text", " "}, {"file", {{"id", 12}}}}, "empty"},  // a file without a string id is no file
        {{{"text", " "}, {"file", "x"}}, "empty"},
    };
    for (auto& c : cases)
        EXPECT_EQ(anna->request("commChatMessage", c.fields), (Json{{"ok", false}, {"error", c.error}})) << c.fields;
    EXPECT_EQ(page()->request("commChatMessage", {{"text", "hi"}})["error"], "Choose a name first");
    // The one entry is the shortened text from the start; none of the refusals, the nameless
    // page's included, was stored.
    EXPECT_EQ(read_json("comm_chat.json").size(), 1u);
    EXPECT_EQ(anna->request("commGetChatHistory")["messages"].size(), 1u);
}

}  // namespace
}  // namespace vorn::test
