/*
 * Checks how a driver catalogue built into the program is hashed, copied to a folder on disk,
 * brought up to date there and cleaned away again. The seeding tests feed two small hand-made
 * trees, V1 and V2, to the same disk folder, often several times in a row, because the outcome of
 * a call depends on the driver files and on the .builtin.json ledger left by the call before it.
 * The returned reports are compared with what is really on disk, so a step moved within a test
 * changes what the later steps expect.
 */
#include "server/data/driver_seed.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/store_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Two versions of a two-driver catalogue: "lamp" changes between them, "tv" does not.
const unsigned char JS1[] = "v1";
const unsigned char JS2[] = "v2";
const unsigned char MAN[] = "{}";
const unsigned char TVJS[] = "tv";
// The 2 is the content length without the closing zero of the literal; sizeof would give 3 and put
// an extra byte into the file and its hash.
const EmbeddedEntry LAMP1[] = {{EmbeddedEntry::Kind::File, "lamp/driver.js", JS1, 2, nullptr, 0},
                               {EmbeddedEntry::Kind::File, "lamp/manifest.json", MAN, 2, nullptr, 0}};
const EmbeddedEntry LAMP2[] = {{EmbeddedEntry::Kind::File, "lamp/driver.js", JS2, 2, nullptr, 0},
                               {EmbeddedEntry::Kind::File, "lamp/manifest.json", MAN, 2, nullptr, 0}};
// The stray .DS_Store must not be written to disk, nor make the disk copy look different from the
// built-in one on the next start.
const EmbeddedEntry TV[] = {{EmbeddedEntry::Kind::File, "tv/.DS_Store", MAN, 2, nullptr, 0},
                            {EmbeddedEntry::Kind::File, "tv/driver.js", TVJS, 2, nullptr, 0}};
// This tree carries a top-level .builtin.json of its own, the name the ledger has on disk, so a
// plain copy of the tree would clobber the ledger with "{}".
const EmbeddedEntry ROOT1[] = {{EmbeddedEntry::Kind::File, ".builtin.json", MAN, 2, nullptr, 0},
                               {EmbeddedEntry::Kind::Folder, "lamp", nullptr, 0, LAMP1, 2},
                               {EmbeddedEntry::Kind::Folder, "tv", nullptr, 0, TV, 2}};
const EmbeddedEntry ROOT2[] = {{EmbeddedEntry::Kind::Folder, "lamp", nullptr, 0, LAMP2, 2},
                               {EmbeddedEntry::Kind::Folder, "tv", nullptr, 0, TV, 2}};
// The last number is the entry count of the array and must follow it: three entries in ROOT1, two
// in ROOT2.
const EmbeddedDir V1{"", ROOT1, 3};
const EmbeddedDir V2{"", ROOT2, 2};

// The members are built in the order they stand, so temp must come before root and root before
// drivers. The drivers folder is only named here, not created: a first seeding has to make it.
class DriverSeed : public ::testing::Test {
protected:
    // The marker text lets a comparison fail with a readable message when the file is absent.
    std::string read(const fs::path& p) { return read_file_bytes(p).value_or("<missing>"); }
    test::TempDir temp{"vorn-seed-"};
    fs::path root = temp.path();
    fs::path drivers = root / "drivers";
};

TEST_F(DriverSeed, HashInputIsNameZeroLengthContentInNameOrder) {
    // Reference digests computed independently (Python hashlib) from the documented layout.
    EXPECT_EQ(hash_driver_files({{"a.txt", "abc"}}), "049b530449c3bada1633163b57910c9c6f8a28253fcbf78857a8e410f53e4653");
    // The pairs are passed as b, a while the digest is for a before b: the order of the caller
    // must not matter.
    EXPECT_EQ(hash_driver_files({{"b", "2"}, {"a", "1"}}), "99f0903f2013a8cc5618d869b12aed79a401068854a3914470fa7ceefe3c6204");
    // With no files nothing is fed in, which leaves the SHA-256 of empty input.
    EXPECT_EQ(hash_driver_files({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(DriverSeed, DiskHashIgnoresDsStoreAndSubfoldersButNotOtherFiles) {
    fs::create_directories(root / "d");
    // The unnamed stream closes at the end of the statement, so the bytes are on disk before the
    // folder is hashed.
    std::ofstream(root / "d" / "a.txt") << "abc";
    auto base = hash_driver_folder(root / "d");
    EXPECT_EQ(base, hash_driver_files({{"a.txt", "abc"}}));
    std::ofstream(root / "d" / ".DS_Store") << "x";
    fs::create_directories(root / "d" / "sub");
    EXPECT_EQ(hash_driver_folder(root / "d"), base);
    std::ofstream(root / "d" / "notes.txt") << "mine";
    EXPECT_NE(hash_driver_folder(root / "d"), base);
    // A missing folder gives no hash at all, unlike an empty list of files, which has one.
    EXPECT_FALSE(hash_driver_folder(root / "missing"));
}

TEST_F(DriverSeed, FirstStartWritesEverythingAndSecondChangesNothing) {
    auto first = seed_drivers_folder_at(drivers, V1);
    // Driver folders are counted, not files: lamp and tv make 2, though they hold three real files
    // between them.
    EXPECT_EQ(first.written, 2u);
    EXPECT_TRUE(first.updated.empty() && first.kept.empty());
    EXPECT_EQ(read(drivers / "lamp" / "driver.js"), "v1");
    EXPECT_FALSE(fs::exists(drivers / "tv" / ".DS_Store"));
    std::string ledger = read(drivers / ".builtin.json");
    // rfind from position 0 tests for a prefix. It also shows that the ledger lists lamp and is
    // not the "{}" of the built-in tree.
    EXPECT_EQ(ledger.rfind("{\n  \"lamp\": \"", 0), 0u);
    EXPECT_EQ(ledger.back(), '}');

    auto second = seed_drivers_folder_at(drivers, V1);
    EXPECT_EQ(second.written, 0u);
    EXPECT_TRUE(second.updated.empty() && second.kept.empty());
    EXPECT_EQ(read(drivers / ".builtin.json"), ledger);
}

// One folder is carried through the cases in turn. A folder that differs from the built-in version
// is replaced only if it still matches the hash in the ledger, which proves that nobody edited it.
TEST_F(DriverSeed, DecisionTable) {
    seed_drivers_folder_at(drivers, V1);
    // Untouched v1 lamp + a new version: brought up to date.
    auto upgrade = seed_drivers_folder_at(drivers, V2);
    EXPECT_EQ(upgrade.updated, std::vector<std::string>{"lamp"});
    EXPECT_EQ(read(drivers / "lamp" / "driver.js"), "v2");
    EXPECT_FALSE(fs::exists(drivers / ".lamp.old"));

    // The user edits lamp; a later version differs again: kept as the user left it.
    std::ofstream(drivers / "lamp" / "driver.js") << "mine";
    // The disk says "mine", the ledger stands for v2 and the built-in is v1: no match with either,
    // so the edit stays.
    auto kept = seed_drivers_folder_at(drivers, V1);
    EXPECT_EQ(kept.kept, std::vector<std::string>{"lamp"});
    EXPECT_EQ(read(drivers / "lamp" / "driver.js"), "mine");
    EXPECT_EQ(seed_drivers_folder_at(drivers, V1).kept, std::vector<std::string>{"lamp"});  // still, on every start

    // Without a ledger entry a differing folder is never overwritten.
    fs::remove(drivers / ".builtin.json");
    // Now tv differs too, and with the ledger gone an old version can't be told from an edit.
    std::ofstream(drivers / "tv" / "driver.js") << "old tv";
    auto no_ledger = seed_drivers_folder_at(drivers, V1);
    EXPECT_EQ(no_ledger.kept, (std::vector<std::string>{"lamp", "tv"}));

    // Deleting a folder brings this version back, counted as written.
    fs::remove_all(drivers / "tv");
    auto rewritten = seed_drivers_folder_at(drivers, V1);
    // Only tv was absent; the edited lamp is still there and isn't counted.
    EXPECT_EQ(rewritten.written, 1u);
    EXPECT_EQ(read(drivers / "tv" / "driver.js"), "tv");
}

// A partial folder stands for an install that was cut short. Its contents must not slip into the
// finished lamp folder.
TEST_F(DriverSeed, LeftoverPartialFolderIsReplacedByTheNextInstall) {
    fs::create_directories(drivers / ".lamp.partial");
    std::ofstream(drivers / ".lamp.partial" / "junk") << "x";
    seed_drivers_folder_at(drivers, V1);
    EXPECT_FALSE(fs::exists(drivers / ".lamp.partial"));
    EXPECT_FALSE(fs::exists(drivers / "lamp" / "junk"));
}

TEST_F(DriverSeed, UnwritableFolderFallsBackToTheBuiltInTree) {
    // A plain file at this path makes creating the folder fail whatever rights the tests run with.
    std::ofstream(root / "drivers") << "a file where the folder should be";
    testing::internal::CaptureStderr();
    auto report = seed_drivers_folder_at(drivers, V1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(folder_display(report.folder), "drivers (built in)");
    EXPECT_NE(err.find("Cannot write " + drivers.string() + ": "), std::string::npos);
    EXPECT_NE(err.find(" - using the built-in drivers"), std::string::npos);
}

TEST_F(DriverSeed, VariableIsUsedAsItIsAndNothingIsWritten) {
    ::setenv("VORN_DRIVERS", (root / "mine").c_str(), 1);
    // The environment belongs to the whole process, so the variable is set just around this call
    // and doesn't leak into other tests.
    auto report = seed_drivers_folder();
    ::unsetenv("VORN_DRIVERS");
    EXPECT_EQ(std::get<DiskFolder>(report.folder).path, root / "mine");
    EXPECT_FALSE(fs::exists(root / "mine"));
}

// The custom folder matches no built-in name, so it is kept, and it keeps the drivers folder
// itself alive. The ledger and the partial folder go in either case.
TEST_F(DriverSeed, CleanUpRemovesUntouchedBuiltInsAndKeepsTheUsers) {
    seed_drivers_folder_at(drivers, V1);
    fs::create_directories(drivers / "custom");
    std::ofstream(drivers / "custom" / "driver.js") << "user";
    fs::create_directories(drivers / ".tv.partial");
    auto result = clean_drivers_folder(drivers, V1);
    EXPECT_EQ(result.removed, 2u);
    EXPECT_EQ(result.kept, std::vector<std::string>{"custom"});
    EXPECT_FALSE(fs::exists(drivers / ".builtin.json"));
    EXPECT_FALSE(fs::exists(drivers / ".tv.partial"));
    EXPECT_TRUE(fs::exists(drivers / "custom"));

    // Start afresh without custom, which would hold the folder back.
    fs::remove_all(drivers);
    seed_drivers_folder_at(drivers, V1);
    EXPECT_EQ(clean_drivers_folder(drivers, V1).removed, 2u);
    EXPECT_FALSE(fs::exists(drivers));  // nothing left: the folder goes too
}

TEST_F(DriverSeed, CleanUpRemovesAnOlderUntouchedVersionByItsLedgerEntry) {
    seed_drivers_folder_at(drivers, V1);
    auto result = clean_drivers_folder(drivers, V2);  // lamp is v1 on disk, recorded in the ledger
    // tv equals its V2 copy directly; lamp differs from V2 and goes only because its hash is the
    // recorded one.
    EXPECT_EQ(result.removed, 2u);
    EXPECT_TRUE(result.kept.empty());
}

}  // namespace
}  // namespace vorn
