/*
 * Checks how macros, automations and settings are loaded from JSON files, saved again and edited
 * in memory. Each test works in its own temporary folder, and load problems are seen through
 * captured standard error. The rule running through the load tests is that an unusable file gives
 * an empty value and one report, while its content is kept under another name so that a later save
 * cannot destroy it. The last tests cover replacing list elements by id and building objects with
 * optional fields.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "automation_fixture.hpp"
#include "common/store_file.hpp"
#include "server/automations/automation_state.hpp"
#include "tests/support/odd_store_files.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exactly as given. The stream is a temporary, so the file is closed
// before the next statement reads it.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be read yields a marker text, so a comparison fails with a readable message.
std::string read_text(const fs::path& path) { return read_file_bytes(path).value_or("<missing>"); }

// A first start without files is not an error: nothing is reported, and loading does not create
// the macro file either.
TEST(AutomationStores, NoFilesGiveEmptyListsAndSettingsWithoutAWord) {
    test::TempDir folder{"vorn-automations-"};
    testing::internal::CaptureStderr();
    auto s = load_automation_state_from(folder.path() / "m.json", folder.path() / "a.json", folder.path() / "s.json");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(s->macros.value.empty());
    EXPECT_TRUE(s->automations.value.empty());
    EXPECT_EQ(s->settings.value, Json::object());
    EXPECT_FALSE(s->sun_times.value);
    EXPECT_FALSE(fs::exists(folder.path() / "m.json"));
}

// Only the outer shape of a list file is checked: it must hold one complete JSON array and nothing
// after it. The path is written afresh on each pass, so a file rejected earlier does not affect
// the next case.
TEST(AutomationStores, ListFileContents) {
    test::TempDir folder{"vorn-automations-"};
    auto path = folder.path() / "macros.json";
    struct Case { std::string text; std::size_t count; bool reported; };
    const Case cases[] = {
        {"[{\"id\":\"a\"},{\"id\":\"b\"}]", 2, false},
        {"  [1, \"two\", null]\n", 3, false},  // elements are not checked
        {"{}", 0, true},                       // valid JSON but no array: a user's file all the same
        {"\"text\"", 0, true},
        {"[1, 2", 0, true},                    // unfinished array
        {"[1] x", 0, true},                    // text after the value
    };
    for (auto& c : cases) {
        write_text(path, c.text);
        testing::internal::CaptureStderr();
        auto list = load_json_list(path);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(list.size(), c.count) << c.text;
        // rfind with position 0 can match only at the start, so this asks whether the report
        // begins with the path, and expects that exactly for the rejected texts.
        EXPECT_EQ(err.rfind("Failed to read " + path.string() + ": ", 0) == 0, c.reported) << c.text << " -> " << err;
    }
}

TEST(AutomationStores, BrokenListIsSetAsideNotOverwritten) {
    test::TempDir folder{"vorn-automations-"};
    auto path = folder.path() / "macros.json";
    write_text(path, "[1, 2");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(load_json_list(path).empty());
    testing::internal::GetCapturedStderr();
    // The rejected file has been moved, not copied: one copy with the same bytes lies beside the
    // old path, and the old path is free.
    auto aside = test::set_aside_copies(path);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), "[1, 2");
    EXPECT_FALSE(fs::exists(path));
}

// Settings, unlike the two lists, have no required shape: an array is kept as it is. Only text
// that fails to parse falls back to an empty object and is set aside.
TEST(AutomationStores, SettingsKeepWhateverValueTheFileHolds) {
    test::TempDir folder{"vorn-automations-"};
    write_text(folder.path() / "s.json", "[52.5, 13]");
    auto s = load_automation_state_from(folder.path() / "m.json", folder.path() / "a.json", folder.path() / "s.json");
    EXPECT_EQ(s->settings.value, Json::parse("[52.5, 13]"));
    write_text(folder.path() / "s.json", "{\"latitude\": oops");
    testing::internal::CaptureStderr();
    auto broken = load_automation_state_from(folder.path() / "m.json", folder.path() / "a.json", folder.path() / "s.json");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(broken->settings.value, Json::object());
    EXPECT_EQ(test::set_aside_copies(folder / "s.json").size(), 1u);
}

// Whatever is there and gives nothing usable is set aside, and the next save writes a new file beside it.
TEST(AutomationStores, OddFilesAreSetAsideAndSurviveTheNextSave) {
    // For one store file: content with a byte that is not valid UTF-8, content of the wrong JSON
    // shape, and the value saved afterwards.
    struct Store {
        std::string file, latin1, wrong_shape;
        Json saved;
    };
    const Store stores[] = {
        {"m.json", "[{\"id\":\"m1\",\"name\":\"Caf\xe9\"}]", "{\"id\":\"m1\"}", Json::array()},
        {"a.json", "[{\"id\":\"a1\",\"name\":\"Caf\xe9\"}]", "\"a1\"", Json::array()},
        {"s.json", "{\"latitude\":52.5,\"place\":\"K\xf6ln\"}", "", Json{{"latitude", 13.0}}},  // any JSON is kept
    };
    for (auto& store : stores) {
        for (auto& odd : test::odd_store_files(store.latin1, store.wrong_shape)) {
            // A new folder for each combination keeps copies set aside by one case out of the next
            // one's check.
            test::TempDir folder{"vorn-automations-"};
            auto path = folder.path() / store.file;
            odd.make(path);
            testing::internal::CaptureStderr();
            auto s = load_automation_state_from(folder / "m.json", folder / "a.json", folder / "s.json");
            std::string err = testing::internal::GetCapturedStderr();
            // The other two files do not exist in this folder, so all three values must be empty
            // whichever file was the odd one.
            EXPECT_TRUE(s->macros.value.empty() && s->automations.value.empty()) << store.file << ", " << odd.name;
            EXPECT_EQ(s->settings.value, Json::object()) << store.file << ", " << odd.name;
            EXPECT_TRUE(err.starts_with("Failed to read " + path.string() + ": ")) << store.file << ", " << odd.name << ": " << err;

            // The save goes to the original path after the load. The checks that follow show that
            // it writes a complete new file and leaves the copy set aside untouched.
            save_json_pretty(path, store.saved);
            EXPECT_TRUE(test::kept_aside(path, odd)) << store.file << ", " << odd.name;
            EXPECT_EQ(read_text(path), to_pretty(store.saved)) << store.file << ", " << odd.name;
        }
    }
}

TEST(AutomationStores, PrettyFormWithoutFinalNewline) {
    test::TempDir folder{"vorn-automations-"};
    auto path = folder.path() / "automations.json";
    // The inner braces build a list of one object. Its empty array and empty object must stay on
    // one line, while everything else is indented by two spaces.
    save_json_pretty(path, std::vector<Json>{{{"id", "auto-1"}, {"name", "A"}, {"steps", Json::array()}, {"x", Json::object()}}});
    EXPECT_EQ(read_text(path),
              "[\n  {\n    \"id\": \"auto-1\",\n    \"name\": \"A\",\n    \"steps\": [],\n    \"x\": {}\n  }\n]");
    save_json_pretty(path, std::vector<Json>{});
    EXPECT_EQ(read_text(path), "[]");
    // A whole-numbered double keeps its ".0", so it is read back as a floating-point value and not
    // as an integer.
    save_json_pretty(folder.path() / "s.json", Json{{"latitude", 13.0}});
    EXPECT_EQ(read_text(folder.path() / "s.json"), "{\n  \"latitude\": 13.0\n}");
}

// An empty path cannot be opened for writing. The call still returns normally, and the failure
// shows up only as a line on standard error, with nothing between "write" and the colon.
TEST(AutomationStores, FailedSaveIsReportedWithThePath) {
    testing::internal::CaptureStderr();
    save_json_pretty(fs::path(""), Json::array());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Failed to write : ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
}

// Ids are compared as JSON values, not as text. The first call finds no match for "5" and appends,
// making four elements; the other three calls each replace an element in its place, so the length
// stays at four.
TEST(AutomationStores, UpsertById) {
    std::vector<Json> list = {{{"id", 5}, {"v", 1}}, {{"id", "a"}, {"v", 2}}, {{"v", 3}}};
    upsert_by_id(list, {{"id", "5"}, {"v", 4}});  // a text never equals a number
    ASSERT_EQ(list.size(), 4u);
    upsert_by_id(list, {{"id", "a"}, {"v", 5}});  // replaced in its place
    EXPECT_EQ(list[1], Json({{"id", "a"}, {"v", 5}}));
    upsert_by_id(list, {{"id", 5.0}, {"v", 6}});  // 5 and 5.0 are the same number
    EXPECT_EQ(list[0]["v"], 6);
    upsert_by_id(list, {{"v", 7}});               // no id matches the element without one (null)
    EXPECT_EQ(list[2], Json({{"v", 7}}));
    EXPECT_EQ(list.size(), 4u);
}

// An absent optional leaves its key out, whereas a JSON null is a value and stays. The keys keep
// the order given and are not sorted, since "a" comes last.
TEST(AutomationStores, BuildJsonObjectKeepsOrderAndDropsEmptyPairs) {
    Json o = build_json_object({{"id", Json("x")}, {"trigger", std::nullopt}, {"name", Json(nullptr)}, {"a", Json(1)}});
    EXPECT_EQ(o.dump(), "{\"id\":\"x\",\"name\":null,\"a\":1}");
}

}  // namespace
}  // namespace vorn
