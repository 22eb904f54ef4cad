/*
 * Checks how a list of saved instances becomes config text and how that text is read back from
 * disk, with each test in a folder of its own. The tests put a file at the path, read it with
 * read_saved_instances_file, then look at both the returned list and what is left in the folder. A
 * file that can't be used gives an empty list and is moved to a name beside the path, so the
 * folder matters as much as the list. Later tests save to the same path with write_file_atomic,
 * because reading and saving together must not lose the user's file.
 */
#include "server/main/saved_instances.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/clock.hpp"
#include "common/store_file.hpp"
#include "tests/support/odd_store_files.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test runs that go on side by side out of each
        // other's folder.
        dir = fs::temp_directory_path() / ("vorn-config-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed never reached TearDown, and its process id may come round again.
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = dir / "config.json";
    }
    void TearDown() override { fs::remove_all(dir); }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next read.
    void write(const std::string& text) { std::ofstream(path) << text; }
    std::size_t files_in_dir() { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); }
    fs::path dir, path;
};

TEST_F(ConfigFile, LayoutAndKeyOrder) {
    // Keys follow a fixed order, id first, not the alphabet, which would put connection first. A
    // missing label leaves its key out, while a null connection or settings is written as null.
    SavedInstance plain{"a", "drv", std::nullopt, Json{{"host", "h"}}, Json::object()};
    SavedInstance labelled{"b", "drv", "Hall", nullptr, nullptr};
    EXPECT_EQ(config_file_text({plain, labelled}),
              "{\n"
              "  \"instances\": [\n"
              "    {\n"
              "      \"id\": \"a\",\n"
              "      \"driver\": \"drv\",\n"
              "      \"connection\": {\n"
              "        \"host\": \"h\"\n"
              "      },\n"
              "      \"settings\": {}\n"
              "    },\n"
              "    {\n"
              "      \"id\": \"b\",\n"
              "      \"driver\": \"drv\",\n"
              "      \"connection\": null,\n"
              "      \"settings\": null,\n"
              "      \"label\": \"Hall\"\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(config_file_text({}), "{\n  \"instances\": []\n}");
}

TEST_F(ConfigFile, ReadingRulesTable) {
    // One unusable entry spoils the whole list: "a" is valid beside a "b" without a driver, yet
    // the count is 0, not 1. A missing or null list is merely empty and its file stays. A null
    // label passes as no label, but a number does not.
    struct Case {
        std::string text;
        std::size_t count;
        bool set_aside;  // a user's list that can't be used is kept beside, not lost
    } cases[] = {
        {R"({"instances":[{"id":"a","driver":"d"}]})", 1, false},
        {R"({})", 0, false},
        {R"({"instances":null})", 0, false},
        {R"({"instances":[{"id":"a","driver":"d"},{"id":"b"}]})", 0, true},
        {R"({"instances":[{"id":"a","driver":"d","label":5}]})", 0, true},
        {R"({"instances":[{"id":"a","driver":"d","label":null,"note":"x"}]})", 1, false},
        {R"({"instances": [ )", 0, true},
    };
    for (auto& c : cases) {
        // A file set aside by the row before would make the count 2 and fail the next row that
        // expects one.
        for (auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
        write(c.text);
        auto list = read_saved_instances_file(path);
        EXPECT_EQ(list.size(), c.count) << c.text;
        // One file left, and not at the path, means it was renamed rather than deleted or copied.
        EXPECT_EQ(files_in_dir() == 1 && !fs::exists(path), c.set_aside) << c.text;
    }
}

TEST_F(ConfigFile, MissingConnectionReadsAsNullAndUnknownKeysDrop) {
    write(R"({"instances":[{"id":"a","driver":"d","note":"x"}]})");
    auto list = read_saved_instances_file(path);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].connection.is_null());
    EXPECT_FALSE(list[0].label);
    EXPECT_EQ(saved_instance_to_value(list[0]).dump(), R"({"id":"a","driver":"d","connection":null,"settings":null})");
}

// A label saved in Latin-1 by a hand edit, a folder in the file's place...: whatever is there and gives
// no list is set aside, and the next save writes a new file beside it.
TEST_F(ConfigFile, OddFilesAreSetAsideAndSurviveTheNextSave) {
    // The byte e9 followed by a quote is not valid UTF-8, so the text can't be parsed although its
    // structure is right.
    const std::string latin1 = "{\"instances\":[{\"id\":\"a\",\"driver\":\"d\",\"label\":\"Caf\xe9\"}]}";
    for (auto& odd : test::odd_store_files(latin1, R"([{"id":"a","driver":"d"}])")) {
        // The round before leaves a new config file and the one set aside, and either would blur
        // this round's checks.
        fs::remove_all(dir);
        fs::create_directories(dir);
        odd.make(path);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(read_saved_instances_file(path).empty()) << odd.name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(err.starts_with("Failed to read " + path.string() + ": ")) << odd.name << ": " << err;
        EXPECT_NE(err.find("Set it aside as " + path.string() + ".bad-"), std::string::npos) << odd.name << ": " << err;

        // What write_config does after a change.
        SavedInstance fresh{"b", "drv", std::nullopt, nullptr, nullptr};
        EXPECT_EQ(write_file_atomic(path, config_file_text({fresh})), "") << odd.name;
        // Looked at after the save, to show that the save left the set-aside copy alone too.
        EXPECT_TRUE(test::kept_aside(path, odd)) << odd.name;
        EXPECT_EQ(read_saved_instances_file(path).size(), 1u) << odd.name;
    }
}

// When even the move fails, the file stays where it is and no save replaces it while it is there.
TEST_F(ConfigFile, AnOddFileThatCantBeSetAsideIsNeverOverwritten) {
    const std::string latin1 = "{\"instances\":[{\"id\":\"a\",\"driver\":\"d\",\"label\":\"Caf\xe9\"}]}";
    write(latin1);
    // Taken before the names are occupied, so that the names cover the moment of the read. The
    // check against from + 10000 below fails the test on a slow machine instead of letting a free
    // name give a misleading result.
    std::uint64_t from = unix_millis_now();
    test::take_set_aside_names(path, from, 10);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(read_saved_instances_file(path).empty());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_LT(unix_millis_now(), from + 10000) << "the names taken ran out before the file was read";
    EXPECT_NE(err.find("Couldn't set it aside (File exists (os error 17)): it stays as it is"), std::string::npos) << err;

    // A returned text is the reason for refusing; an empty one means the file was written.
    std::string refused = write_file_atomic(path, config_file_text({}));
    EXPECT_TRUE(refused.starts_with("not replaced: ")) << refused;
    EXPECT_EQ(test::file_bytes(path), latin1);

    // Moved away by hand, nothing is left to lose: saves write again.
    fs::rename(path, dir / "mine.json");
    EXPECT_EQ(write_file_atomic(path, config_file_text({})), "");
    EXPECT_EQ(test::file_bytes(dir / "mine.json"), latin1);
}

TEST_F(ConfigFile, NoFileIsNoInstancesSilently) {
    EXPECT_TRUE(read_saved_instances_file(dir / "missing.json").empty());
    // Reading a missing file must not create it.
    EXPECT_EQ(files_in_dir(), 0u);
}

}  // namespace
}  // namespace vorn
