#include "common/store_file.hpp"
#include "common/store_temp_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include "common/clock.hpp"
#include "tests/support/odd_store_files.hpp"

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

TEST_F(StoreFile, NewFilesAreOwnerOnlyAndExistingOnesKeepTheirMode) {
    auto path = dir / "store.json";
    ASSERT_EQ(write_file_atomic(path, "{}"), "");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::chmod(path.c_str(), 0640);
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
    EXPECT_NE(write_file_atomic(dir / "no" / "such" / "x.json", "{}"), "");
    EXPECT_FALSE(read_file_bytes(dir / "missing.json"));
    EXPECT_FALSE(read_file_bytes(dir));  // a folder is not a file
}

TEST_F(StoreFile, KillingAWriterMidStreamNeverLeavesAPartialFile) {
    auto path = dir / "config.json";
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
            for (int i = 0;; ++i) {
                write_file_atomic(path, i % 2 ? small : big);
                [[maybe_unused]] auto sent = ::write(written[1], "w", 1);
            }
        }
        ::close(written[1]);
        // Killed after a few more whole writes each round, while it is busy with the next one.
        char byte;
        bool writing = true;
        for (int writes = 0; writing && writes <= round + 1; ++writes) writing = ::read(written[0], &byte, 1) == 1;
        ::kill(child, SIGKILL);
        ::close(written[0]);
        ::waitpid(child, nullptr, 0);
        ASSERT_TRUE(writing) << "the writer stopped on its own";
        auto contents = read_file_bytes(path);
        ASSERT_TRUE(contents);
        EXPECT_TRUE(*contents == big || *contents == small) << "round " << round << ": " << contents->size() << " bytes";
    }
    // The next start reads the store and clears what the killed saves left.
    EXPECT_EQ(read_store_file(path).state, StoreRead::State::Read);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A save killed between its write and its rename leaves "<store>.tmp-PID-N" behind; the next start
// reads the store and removes those of processes that are gone, and nothing else.
TEST_F(StoreFile, ReadingAStoreRemovesTheTemporaryFilesOfDeadSaves) {
    pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone), own = std::to_string(::getpid());
    auto path = dir / "config.json";
    ASSERT_EQ(write_file_atomic(path, "{}"), "");
    struct Case {
        std::string name;
        bool removed;
    };
    const Case cases[] = {
        {"config.json.tmp-" + dead + "-123456789", true},
        {"config.json.tmp-" + dead + "-7", true},
        {"config.json.tmp-" + own + "-8", false},  // this run's own save, under way
        {"config.json.tmp-1-9", false},           // a live process
        {"config.json.tmp-" + dead + "-12x", false},
        {"config.json.tmp-" + dead + "-", false},
        {"config.json.tmp-" + dead, false},
        {"config.json.tmp--1", false},
        {"config.json.tmpx-" + dead + "-1", false},
        {"xconfig.json.tmp-" + dead + "-1", false},
        {"config.jsonx.tmp-" + dead + "-1", false},
        {"other.json.tmp-" + dead + "-1", false},  // another store's, left to that store
        {"config.json.bad-1700000000000", false},
        {"notes.txt", false},
    };
    for (auto& c : cases) std::ofstream(dir / c.name) << "x";
    // An earlier run of this same process id (a container's first process) wrote this one.
    fs::path earlier = dir / ("config.json.tmp-" + own + "-99");
    std::ofstream(earlier) << "x";
    fs::last_write_time(earlier, fs::file_time_type::clock::now() - std::chrono::hours(1));
    fs::create_directory(dir / ("config.json.tmp-" + dead + "-2"));
    fs::create_symlink(dir / "notes.txt", dir / ("config.json.tmp-" + dead + "-3"));

    StoreRead read = read_store_file(path);
    EXPECT_EQ(read.state, StoreRead::State::Read);
    for (auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    EXPECT_FALSE(fs::exists(earlier));
    EXPECT_TRUE(fs::is_directory(dir / ("config.json.tmp-" + dead + "-2")));
    EXPECT_TRUE(fs::is_symlink(dir / ("config.json.tmp-" + dead + "-3")));
}

TEST_F(StoreFile, SetAsideKeepsTheContents) {
    auto path = dir / "bad.json";
    ASSERT_EQ(write_file_atomic(path, "{broken"), "");
    auto aside = set_aside_file(path);
    ASSERT_TRUE(aside);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_file_bytes(*aside), "{broken");
}

// A store set aside again within the same millisecond (a start that finds it unusable twice in a
// row) is moved all the same, beside the first copy.
TEST_F(StoreFile, SetAsideTwiceInOneMillisecondKeepsBothCopies) {
    auto path = dir / "bad.json";
    std::vector<fs::path> asides;
    for (const char* text : {"{first", "{second", "{third"}) {
        ASSERT_EQ(write_file_atomic(path, text), "");
        auto aside = set_aside_file(path);
        ASSERT_TRUE(aside) << text;
        asides.push_back(*aside);
    }
    EXPECT_EQ(read_file_bytes(asides[0]), "{first");
    EXPECT_EQ(read_file_bytes(asides[1]), "{second");
    EXPECT_EQ(read_file_bytes(asides[2]), "{third");
}

TEST_F(StoreFile, SetAsideNeverReplacesAnEarlierCopy) {
    auto path = dir / "bad.json";
    ASSERT_EQ(write_file_atomic(path, "{broken"), "");
    std::uint64_t from = unix_millis_now();
    test::take_set_aside_names(path, from, 5);
    std::string error;
    EXPECT_FALSE(set_aside_file(path, &error));
    ASSERT_LT(unix_millis_now(), from + 5000);
    EXPECT_EQ(error, "File exists (os error 17)");
    EXPECT_EQ(read_file_bytes(path), "{broken");
}

// Only "nothing there" is a missing store: everything else that can't be read is there and unusable.
TEST_F(StoreFile, ReadTellsMissingFromUnreadable) {
    using State = StoreRead::State;
    ASSERT_EQ(write_file_atomic(dir / "plain.json", "[1]"), "");
    fs::create_directory(dir / "folder.json");
    fs::create_symlink(dir / "gone.json", dir / "dangling.json");
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    ASSERT_EQ(write_file_atomic(dir / "file", "x"), "");
    struct Case {
        fs::path path;
        State state;
        std::string bytes, error;
    } cases[] = {
        {dir / "plain.json", State::Read, "[1]", ""},
        {dir / "missing.json", State::Missing, "", ""},
        {dir / "no" / "missing.json", State::Missing, "", ""},
        {dir / "file" / "x.json", State::Missing, "", ""},  // a file where a folder should be: nothing there
        {dir / "folder.json", State::Unreadable, "", "Is a directory (os error 21)"},
        {dir / "dangling.json", State::Unreadable, "", "a link to a file that is not there"},
        {dir / "fifo.json", State::Unreadable, "", "not a regular file"},  // read without waiting for a writer
    };
    for (auto& c : cases) {
        StoreRead got = read_store_file(c.path);
        EXPECT_EQ(got.state, c.state) << c.path;
        EXPECT_EQ(got.bytes, c.bytes) << c.path;
        EXPECT_EQ(got.error, c.error) << c.path;
    }
}

TEST_F(StoreFile, LoadJsonStoreSetsAsideWhatItCantUse) {
    auto path = dir / "list.json";
    auto take_array = [](Json& value) -> std::optional<std::string> {
        if (!value.is_array()) return "not a JSON array";
        return std::nullopt;
    };
    struct Case {
        std::string bytes, reason;
    } cases[] = {
        {"", "the file is empty"},
        {" \n", "the file is empty"},
        {"[\"caf\xe9\"]", "not UTF-8 text (saved in another encoding?)"},
        {"{}", "not a JSON array"},
        {"[1,", "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
                "unexpected end of input; expected '[', '{', or a literal"},
    };
    for (auto& c : cases) {
        for (auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        std::ofstream(path, std::ios::binary) << c.bytes;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(load_json_store(path, take_array)) << c.bytes;
        std::string err = testing::internal::GetCapturedStderr();
        auto copies = test::set_aside_copies(path);
        ASSERT_EQ(copies.size(), 1u) << c.bytes;
        EXPECT_EQ(err, "Failed to read " + path.string() + ": " + c.reason + "\nSet it aside as " + copies[0].string() +
                           ": the store starts empty\n");
        EXPECT_EQ(read_file_bytes(copies[0]), c.bytes);
        EXPECT_FALSE(fs::exists(path));
    }
    for (auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_json_store(path, take_array));  // missing: not a word
    std::ofstream(path) << "[1]";
    EXPECT_TRUE(load_json_store(path, take_array));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fs::exists(path));
}

// A store that can't be moved aside is held: no write replaces it while it is there.
TEST_F(StoreFile, AHeldStoreIsNotReplacedWhileItIsThere) {
    auto path = dir / "held.json";
    std::ofstream(path, std::ios::binary) << "[\"caf\xe9\"]";
    std::uint64_t from = unix_millis_now();
    test::take_set_aside_names(path, from, 10);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(set_aside_store(path, "not UTF-8 text"));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_LT(unix_millis_now(), from + 10000);
    EXPECT_EQ(err, "Failed to read " + path.string() + ": not UTF-8 text\nCouldn't set it aside (File exists (os error 17)): it "
                   "stays as it is and no save replaces it while it is there - move it away, or mend it and restart\n");

    // The same file by another spelling of its path is held all the same.
    fs::path other = dir / "." / "held.json";
    for (const fs::path& p : {path, other}) {
        EXPECT_EQ(write_file_atomic(p, "[]"), "not replaced: it was unusable at start and couldn't be set aside (move "
                                              "it away, or mend it and restart)");
    }
    EXPECT_EQ(read_file_bytes(path), "[\"caf\xe9\"]");
    EXPECT_EQ(write_file_atomic(dir / "other.json", "[]"), "");  // other stores are not held

    fs::remove(path);
    EXPECT_EQ(write_file_atomic(path, "[]"), "");
    EXPECT_EQ(read_file_bytes(path), "[]");
}

}  // namespace
}  // namespace vorn
