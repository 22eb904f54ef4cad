// The intercom's files: what a start reads from them, where they lie, and the bounded history.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "server/comm/comm_chat.hpp"
#include "server/comm/comm_files.hpp"
#include "server/comm/comm_people.hpp"
#include "tests/server/comm/comm_fixture.hpp"

namespace vorn::test {
namespace {

using CommStoreTest = CommTest;

// Plain writes: the fixture files need no fsync.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST_F(CommStoreTest, NoFilesGiveAnEmptyIntercomAndWriteNothing) {
    auto comm = comm_state_load(CommPaths::in_folder(folder), nullptr, clock.clock());
    EXPECT_TRUE(comm->people.empty());
    EXPECT_TRUE(comm->chat.empty());
    EXPECT_FALSE(comm->settings.has_value());
    // Loading must not create anything, not even the attachments folder.
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(CommStoreTest, FilesLieBesideTheConfigurationFile) {
    const char* before = std::getenv("VORN_CONFIG");
    // Copied, because the pointer from getenv may no longer hold the old value once setenv has
    // run.
    std::string saved = before ? before : "";
    ::setenv("VORN_CONFIG", (folder / "sub" / "config.json").c_str(), 1);
    fs::create_directories(folder / "sub");
    write(folder / "sub" / "comm.json", R"({"turn":{"urls":["turn:t"],"secret":"s"}})");
    // Given no paths, the load finds them through VORN_CONFIG, so the variable must be set by now.
    auto comm = comm_state_load(nullptr);
    // Restored before the first check, since a failing ASSERT leaves the test at once and would
    // pass the changed variable on to later tests. A variable that was unset is removed, not set
    // to empty.
    if (before) ::setenv("VORN_CONFIG", saved.c_str(), 1);
    else ::unsetenv("VORN_CONFIG");
    EXPECT_EQ(comm->paths.people, folder / "sub" / "comm_people.json");
    EXPECT_EQ(comm->paths.chat, folder / "sub" / "comm_chat.json");
    EXPECT_EQ(comm->paths.files, folder / "sub" / "comm_files");
    ASSERT_TRUE(comm->settings && comm->settings->turn);
    EXPECT_EQ(comm->settings->turn->urls, std::vector<std::string>{"turn:t"});
}

TEST_F(CommStoreTest, ChatMessagesWithoutATypeGetOneInMemoryOnly) {
    // Covers a missing type, a null type, two entries that aren't objects, and a type that must
    // stay. The null and the 7 become objects holding nothing but the type, so later code can
    // treat each entry as an object.
    std::string text = R"([{"text":"a"},{"type":null,"text":"b"},null,7,{"type":"x"}])";
    write(folder / "comm_chat.json", text);
    auto comm = comm_state_load(CommPaths::in_folder(folder), nullptr, clock.clock());
    ASSERT_EQ(comm->chat.size(), 4u);
    EXPECT_EQ(comm->chat[0], (Json{{"text", "a"}, {"type", "commChatMessage"}}));
    EXPECT_EQ(comm->chat[1], (Json{{"type", "commChatMessage"}, {"text", "b"}}));
    EXPECT_EQ(comm->chat[2], (Json{{"type", "commChatMessage"}}));
    EXPECT_EQ(comm->chat[3], (Json{{"type", "x"}}));
    // Byte for byte the same: the added types are not written back by the load.
    EXPECT_EQ(read_file_bytes(folder / "comm_chat.json"), text);
}

TEST_F(CommStoreTest, PeopleFileWithOneBadRecordStartsEmptyAndIsSetAside) {
    // B lacks "since". That one record rejects the whole file, so the valid A isn't loaded either.
    write(folder / "comm_people.json", R"({"A":{"device":"d","since":1,"lastSeen":2},"B":{"device":"e","lastSeen":2}})");
    auto comm = comm_state_load(CommPaths::in_folder(folder), nullptr, clock.clock());
    EXPECT_TRUE(comm->people.empty());
    // Set aside, so the next save can't overwrite what the administrator may want back.
    EXPECT_FALSE(fs::exists(folder / "comm_people.json"));
}

TEST_F(CommStoreTest, APersonWithoutLoginIsWrittenBackWithoutIt) {
    write(folder / "comm_people.json",
          R"({"A":{"device":"d","since":1,"lastSeen":2,"extra":true},"B":{"device":"e","since":3,"lastSeen":4,"login":"x"}})");
    start();
    // Updates only B's time but saves everyone, which is how A's record gets rewritten as well.
    touch_person(*server->comm, "B");
    Json people = read_json("comm_people.json");
    // The unknown field "extra" is gone, and no empty "login" has been added in its place.
    EXPECT_EQ(people["A"], (Json{{"device", "d"}, {"since", 1}, {"lastSeen", 2}}));
    EXPECT_EQ(people["B"], (Json{{"device", "e"}, {"since", 3}, {"lastSeen", clock.unix_ms.load()}, {"login", "x"}}));
    EXPECT_EQ(read_file_bytes(folder / "comm_people.json")->back(), '}');  // pretty, no final newline
}

// 521 messages at start: the next one leaves 500, and the attachments of the 22 dropped go.
TEST_F(CommStoreTest, TheHistoryKeepsFiveHundredAndDropsTheirAttachments) {
    fs::create_directories(folder / "comm_files");
    // An id the server never makes leaves its files alone.
    write(folder / "outside", "keep");
    // This oldest entry is among those dropped, and from the attachments folder its id leads to
    // the file "outside". Removal must therefore check the form of an id before it deletes
    // anything.
    std::string text = R"([{"text":"odd","file":{"id":"../outside"}})";
    std::vector<std::string> ids;
    for (int i = 0; i < 520; ++i) {
        // Ids of the server's own form, because attachments under any other id would be left in
        // place and the check below would fail.
        std::string id = make_random_id();
        ids.push_back(id);
        write(folder / "comm_files" / id, "x");
        // Each attachment is a pair, the content and a .json description, and both have to go
        // together.
        write(folder / "comm_files" / (id + ".json"), R"({"name":"f","type":"text/plain","size":1})");
        Json m = {{"type", "commChatMessage"}, {"id", std::to_string(i)}, {"to", nullptr}, {"text", std::to_string(i)},
                  {"file", {{"id", id}}}};
        text += "," + m.dump();
    }
    text += "]";
    write(folder / "comm_chat.json", text);
    start();
    auto anna = named_page("Anna");
    ASSERT_EQ(anna->request("commChatMessage", {{"text", "new"}})["ok"], true);

    Json file = read_json("comm_chat.json");
    ASSERT_EQ(file.size(), 500u);
    // 521 + 1 = 522 messages, of which 22 go: the odd one and those numbered 0 to 20. The first
    // one kept is therefore 21.
    EXPECT_EQ(file[0]["text"], "21");
    EXPECT_EQ(file[499]["text"], "new");
    // Checked right after the reply without waiting, so the files must be removed by the time the
    // request is answered.
    for (int i = 0; i < 520; ++i) {
        EXPECT_EQ(fs::exists(folder / "comm_files" / ids[i]), i >= 21) << i;
        EXPECT_EQ(fs::exists(folder / "comm_files" / (ids[i] + ".json")), i >= 21) << i;
    }
    EXPECT_TRUE(fs::exists(folder / "outside"));

    // The history shows the newest 300, oldest first.
    Json shown = anna->request("commGetChatHistory")["messages"];
    ASSERT_EQ(shown.size(), 300u);
    // The new message and the 299 before it, 221 to 519, make up the 300. The remaining 200 stay
    // in the file but aren't sent.
    EXPECT_EQ(shown[0]["text"], "221");
    EXPECT_EQ(shown[299]["text"], "new");
}

}  // namespace
}  // namespace vorn::test
