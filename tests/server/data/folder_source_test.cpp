/*
 * Checks the reading layer that treats a folder on disk and a tree built into the program alike:
 * choosing between them, reading one file by a relative path, listing subfolders and naming the
 * place for display. The same calls are made on a small built-in tree and on temporary folders, so
 * both kinds must agree on the path rules, above all that no path leads outside the folder.
 */
#include "server/data/folder_source.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// A tiny built-in tree: a.txt, icons/icon-192.png, icons/.DS_Store, sub/deep/x.txt
const unsigned char A_TXT[] = "alpha";
const unsigned char ICON[] = "png";
const unsigned char DS[] = "junk";
const unsigned char X_TXT[] = "deep";
// Entries carry the full path from the root of the tree, not just their own name, and lengths
// leave out the closing zero of the literal.
const EmbeddedEntry DEEP[] = {{EmbeddedEntry::Kind::File, "sub/deep/x.txt", X_TXT, 4, nullptr, 0}};
const EmbeddedEntry SUB[] = {{EmbeddedEntry::Kind::Folder, "sub/deep", nullptr, 0, DEEP, 1}};
const EmbeddedEntry ICONS[] = {{EmbeddedEntry::Kind::File, "icons/.DS_Store", DS, 4, nullptr, 0},
                               {EmbeddedEntry::Kind::File, "icons/icon-192.png", ICON, 3, nullptr, 0}};
const EmbeddedEntry ROOT[] = {{EmbeddedEntry::Kind::File, "a.txt", A_TXT, 5, nullptr, 0},
                              {EmbeddedEntry::Kind::Folder, "icons", nullptr, 0, ICONS, 2},
                              {EmbeddedEntry::Kind::Folder, "sub", nullptr, 0, SUB, 1}};
const EmbeddedDir TREE{"", ROOT, 3};

// Backslashes count as separators and a "." in the middle is skipped, but a leading "." and any
// ".." are refused, even where "sub/../a.txt" would end inside the tree.
TEST(ReadFolderFile, EmbeddedPathsTable) {
    FolderSource src = EmbeddedFolder{&TREE, "public"};
    struct Case {
        std::string path;
        std::optional<std::string> expected;
    } cases[] = {
        {"a.txt", "alpha"},
        {"icons\\icon-192.png", "png"},
        {"icons/icon-192.png", "png"},
        {"sub/./deep/x.txt", "deep"},
        {"icons", std::nullopt},  // a folder is not a file
        {"../a.txt", std::nullopt},
        {"/a.txt", std::nullopt},
        {"C:\\a.txt", std::nullopt},
        {"./a.txt", std::nullopt},
        {"sub/../a.txt", std::nullopt},
        {"", std::nullopt},
        {"A.TXT", std::nullopt},  // letter case matters
    };
    for (auto& c : cases) EXPECT_EQ(read_folder_file(src, c.path), c.expected) << c.path;
}

TEST(ReadFolderFile, DiskFolderNeverLeavesIt) {
    test::TempDir temp;
    fs::path root = temp.path();
    fs::create_directories(root / "www" / "a");
    std::ofstream(root / "www" / "a" / "b.txt") << "bee";
    // The file lies just outside www and does exist, so an empty result below comes from the path
    // rule and not from a missing file.
    std::ofstream(root / "secret.txt") << "no";
    FolderSource src = DiskFolder{root / "www"};
    EXPECT_EQ(read_folder_file(src, "a/./b.txt"), "bee");
    EXPECT_EQ(read_folder_file(src, "a\\b.txt"), "bee");
    EXPECT_EQ(read_folder_file(src, "../secret.txt"), std::nullopt);
    EXPECT_EQ(read_folder_file(src, "a/..\\..\\secret.txt"), std::nullopt);
    EXPECT_EQ(read_folder_file(src, "a"), std::nullopt);
}

TEST(FolderDisplay, DiskAndBuiltIn) {
    EXPECT_EQ(folder_display(EmbeddedFolder{&TREE, "public"}), "public (built in)");
    EXPECT_EQ(folder_display(DiskFolder{"/srv/www"}), "/srv/www");
    EXPECT_EQ(folder_file_display(EmbeddedFolder{&TREE, "drivers"}, "abode/driver.js"), "drivers/abode/driver.js");
}

TEST(ListSubfolderNames, SortedByBytesWithoutDotFoldersOrFiles) {
    test::TempDir temp;
    fs::path root = temp.path();
    for (auto name : {"alpha", "Zeta", ".git", "mid"}) fs::create_directories(root / name);
    std::ofstream(root / "file.txt") << "x";
    // Byte order puts capitals first: Z is 0x5A and a is 0x61.
    EXPECT_EQ(list_subfolder_names(DiskFolder{root}), (std::vector<std::string>{"Zeta", "alpha", "mid"}));
    EXPECT_EQ(list_subfolder_names(DiskFolder{root / "missing"}), std::vector<std::string>{});
    EXPECT_EQ(list_subfolder_names(EmbeddedFolder{&TREE, "x"}), (std::vector<std::string>{"icons", "sub"}));
}

TEST(SkipDsStore, LeavesOutOnlyDsStore) {
    EXPECT_FALSE(skip_ds_store_entry(ICONS[0]));
    auto kept = skip_ds_store_entry(ICONS[1]);
    ASSERT_TRUE(kept);
    // An accepted entry comes back under its last path part, without "icons/".
    EXPECT_EQ(kept->first, "icon-192.png");
}

TEST(ResolveFolder, VariableThenFolderThenBuiltIn) {
    test::TempDir temp;
    fs::path root = temp.path();
    auto old = fs::current_path();
    // The folder name "public" is relative, so the test must run inside its own temporary folder.
    fs::current_path(root);
    ::unsetenv("VORN_TEST_DIR");
    std::ofstream("public") << "a file of that name does not count";
    EXPECT_TRUE(std::holds_alternative<EmbeddedFolder>(resolve_folder("VORN_TEST_DIR", "public", TREE)));
    fs::remove("public");
    fs::create_directory("public");
    EXPECT_EQ(std::get<DiskFolder>(resolve_folder("VORN_TEST_DIR", "public", TREE)).path, "public");
    ::setenv("VORN_TEST_DIR", "/does/not/exist", 1);
    // A set variable wins although public exists by now, and its path is taken without checking
    // that it is there.
    EXPECT_EQ(std::get<DiskFolder>(resolve_folder("VORN_TEST_DIR", "public", TREE)).path, "/does/not/exist");
    ::unsetenv("VORN_TEST_DIR");
    // The working directory is shared by the whole process, and this one is deleted when temp
    // goes.
    fs::current_path(old);
}

}  // namespace
}  // namespace vorn
