/*
 * Exercises whole-file replacement, reading and setting aside on real files in a folder made for
 * each test. `write_file_atomic` reports an error as text, with an empty string for success, and
 * `read_file_bytes` gives no value when it can't read. The longest test kills a writing process
 * again and again to show that a reader finds either the old contents or the new.
 */
#include "server/util/store_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>

namespace vorn {
namespace {

namespace fs = std::filesystem;

class StoreFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests apart when several run at once. Process
        // ids are reused, so a folder left by an earlier run is removed first.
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
    // Shorter than the first text: had the file been overwritten in place without cutting it, the
    // old end would still be there.
    EXPECT_EQ(write_file_atomic(path, "second"), "");
    EXPECT_EQ(read_file_bytes(path), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(StoreFile, NewFilesAreOwnerOnlyAndExistingOnesKeepTheirMode) {
    auto path = dir / "store.json";
    ASSERT_EQ(write_file_atomic(path, "{}"), "");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type, which `st_mode` holds as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::chmod(path.c_str(), 0640);
    // Replacing a file could easily give it a new file's mode. The 0640 set by hand has to be
    // carried over instead.
    ASSERT_EQ(write_file_atomic(path, "{\"a\":1}"), "");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(StoreFile, OwnerOnlyFilesAreNotReadableByOthers) {
    auto path = dir / "secret.json";
    ASSERT_EQ(write_file_atomic(path, "{}", FileAccess::OwnerOnly), "");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreFile, MissingFolderReportsTheError) {
    // Missing parent folders are reported and not created.
    EXPECT_NE(write_file_atomic(dir / "no" / "such" / "x.json", "{}"), "");
    EXPECT_FALSE(read_file_bytes(dir / "missing.json"));
    EXPECT_FALSE(read_file_bytes(dir));  // a folder is not a file
}

TEST_F(StoreFile, KillingAWriterMidStreamNeverLeavesAPartialFile) {
    auto path = dir / "config.json";
    // The two texts differ greatly in length and share no beginning, so a partly written file
    // can't be taken for either.
    const std::string big(512 * 1024, 'a');
    const std::string small = "{\"instances\": []}";
    ASSERT_EQ(write_file_atomic(path, small), "");
    for (int round = 0; round < 10; ++round) {
        int written[2];  // the writer sends a byte down this pipe after each whole write
        ASSERT_EQ(::pipe(written), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(written[0]);
            ::fcntl(written[1], F_SETFL, O_NONBLOCK);  // a full pipe must not hold the writer
            // Starts with the big text, since the file holds the small one, and then alternates.
            // The loop has no end: the child stops when the parent kills it.
            for (int i = 0;; ++i) {
                write_file_atomic(path, i % 2 ? small : big);
                [[maybe_unused]] auto sent = ::write(written[1], "w", 1);
            }
        }
        ::close(written[1]);
        // Killed after a few more whole writes each round, while it is busy with the next one.
        char byte;
        bool writing = true;
        // Reads `round + 2` bytes, from 2 in round 0 to 11 in round 9. The parent has closed its
        // own writing end, so if the child dies early, `read` returns 0 instead of blocking and
        // `writing` turns false.
        for (int writes = 0; writing && writes <= round + 1; ++writes) writing = ::read(written[0], &byte, 1) == 1;
        ::kill(child, SIGKILL);
        ::close(written[0]);
        ::waitpid(child, nullptr, 0);
        // Checked after the kill and the `waitpid`, so a failure here leaves no child running.
        ASSERT_TRUE(writing) << "the writer stopped on its own";
        auto contents = read_file_bytes(path);
        ASSERT_TRUE(contents);
        // Compared as a plain truth value, so a failure prints the size and not half a megabyte of
        // text.
        EXPECT_TRUE(*contents == big || *contents == small) << "round " << round << ": " << contents->size() << " bytes";
    }
}

TEST_F(StoreFile, SetAsideKeepsTheContents) {
    auto path = dir / "bad.json";
    ASSERT_EQ(write_file_atomic(path, "{broken"), "");
    // The returned path is where the contents now are; the old name is free for a new file.
    auto aside = set_aside_file(path);
    ASSERT_TRUE(aside);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_file_bytes(*aside), "{broken");
}

}  // namespace
}  // namespace vorn
