#include "server/util/store_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace vorn {
namespace {

namespace fs = std::filesystem;

class StoreFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vorn-store-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(StoreFile, ReplacesWholeAndLeavesNoTemporaryFile) {
    auto path = dir / "a.json";
    EXPECT_EQ(write_file_atomic(path, "first, longer contents"), "");
    EXPECT_EQ(write_file_atomic(path, "second"), "");
    EXPECT_EQ(read_file_bytes(path), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(StoreFile, OwnerOnlyFilesAreNotReadableByOthers) {
    auto path = dir / "secret.json";
    ASSERT_EQ(write_file_atomic(path, "{}", FileAccess::OwnerOnly), "");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreFile, MissingFolderReportsTheError) {
    EXPECT_NE(write_file_atomic(dir / "no" / "such" / "x.json", "{}"), "");
    EXPECT_FALSE(read_file_bytes(dir / "missing.json"));
    EXPECT_FALSE(read_file_bytes(dir));  // a folder is not a file
}

TEST_F(StoreFile, SetAsideKeepsTheContents) {
    auto path = dir / "bad.json";
    ASSERT_EQ(write_file_atomic(path, "{broken"), "");
    auto aside = set_aside_file(path);
    ASSERT_TRUE(aside);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_file_bytes(*aside), "{broken");
}

}  // namespace
}  // namespace vorn
