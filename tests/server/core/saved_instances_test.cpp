#include "server/main/saved_instances.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "server/util/store_file.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vorn-config-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = dir / "config.json";
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const std::string& text) { std::ofstream(path) << text; }
    std::size_t files_in_dir() { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); }
    fs::path dir, path;
};

TEST_F(ConfigFile, LayoutAndKeyOrder) {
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
        for (auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
        write(c.text);
        auto list = read_saved_instances_file(path);
        EXPECT_EQ(list.size(), c.count) << c.text;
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

TEST_F(ConfigFile, NoFileIsNoInstancesSilently) {
    EXPECT_TRUE(read_saved_instances_file(dir / "missing.json").empty());
    EXPECT_EQ(files_in_dir(), 0u);
}

}  // namespace
}  // namespace vorn
