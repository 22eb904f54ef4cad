// Upload names, the model listing, failed writes, the first-run seeding and what killed uploads leave.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "server/content/content_seed.hpp"
#include "server/content/upload_decode.hpp"
#include "server/content/uploads.hpp"
#include "server/data/folder_source.hpp"
#include "common/store_file.hpp"
#include "tests/support/console_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Each raw name goes through both cleaners, so a row shows where they agree and where they part.
// The rows fix these rules: refused characters are dropped, not replaced; blanks at the ends go
// but inner ones stay; a name with nothing left becomes "model" or "image"; an accepted extension
// is matched in any letter case and kept as written, and otherwise one is appended.
TEST(UploadNames, CleaningAndExtensions) {
    struct Row {
        std::string raw;
        std::string model;
        std::string image;
    };
    // Traced: "../../etc/x" loses its three slashes and becomes "....etcx", then gains ".glb" or
    // ".png". "C:\temp\a.glb" loses the colon and both backslashes; "Ctempa.glb" already ends as a
    // model does, so only the image name grows.
    const Row rows[] = {
        {"house", "house.glb", "house.png"},
        {"House.GLB", "House.GLB", "House.GLB.png"},
        {"scene.gltf", "scene.gltf.glb", "scene.gltf.png"},
        {"../../etc/x", "....etcx.glb", "....etcx.png"},
        {"C:\\temp\\a.glb", "Ctempa.glb", "Ctempa.glb.png"},
        {"..", "...glb", "...png"},
        {".", "..glb", "..png"},
        {"/", "model.glb", "image.png"},
        {"a/b", "ab.glb", "ab.png"},
        {"", "model.glb", "image.png"},
        {"   ", "model.glb", "image.png"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "model.glb", "image.png"},  // only non-ASCII letters
        {"\xc3\xa9.png", ".png.glb", ".png"},
        {"  my house .glb  ", "my house .glb", "my house .glb.png"},
        {"a\tb\nc\x01", "abc.glb", "abc.png"},
        {"Photo.WebP", "Photo.WebP.glb", "Photo.WebP"},
        {"photo.JPG", "photo.JPG.glb", "photo.JPG"},
        {"photo.jpeg", "photo.jpeg.glb", "photo.jpeg"},
        {"icon.svg", "icon.svg.glb", "icon.svg"},
        {"anim.gif", "anim.gif.glb", "anim.gif"},
        {"photo.tiff", "photo.tiff.glb", "photo.tiff.png"},
        {"photo.bmp", "photo.bmp.glb", "photo.bmp.png"},
        {"photo.", "photo..glb", "photo..png"},
        {"a.glb.png", "a.glb.png.glb", "a.glb.png"},
        {"x;rm -rf *.glb", "xrm -rf .glb", "xrm -rf .glb.png"},
        {".glb", ".glb", ".glb.png"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(model_file_name(row.raw), row.model) << row.raw;
        EXPECT_EQ(image_file_name(row.raw), row.image) << row.raw;
    }
}

TEST(ModelListing, GlbNamesSortedByBytes) {
    test::TempDir temp;
    // "e.glb.tmp-1-2" holds ".glb" but doesn't end with it, so it must stay out of the listing.
    for (std::string name : {"b.glb", "A.GLB", "c.txt", "e.glb.tmp-1-2", "zz.Glb"}) std::ofstream(temp / name) << "x";
    // A folder whose name ends in ".glb" is listed as well: the name decides, not the kind of
    // entry.
    fs::create_directories(temp / "d.glb");
    Json rows = build_model_list_entries(list_model_names(temp.path()));
    // In byte order "A" (0x41) comes before "b" (0x62), although "b.glb" was created first.
    EXPECT_EQ(rows, Json::parse(R"([{"name": "A.GLB", "url": "/models/A.GLB"}, {"name": "b.glb", "url": "/models/b.glb"},
                                     {"name": "d.glb", "url": "/models/d.glb"}, {"name": "zz.Glb", "url": "/models/zz.Glb"}])"));
    // A folder that doesn't exist and a path that is a plain file both give an empty list, not an
    // exception.
    EXPECT_TRUE(list_model_names(temp / "missing").empty());
    EXPECT_TRUE(list_model_names(temp / "c.txt").empty());
}

// Whatever stops a write, nothing is left under the final name, and an earlier file stays whole.
TEST(UploadWrite, AFailedWriteLeavesNoPartFile) {
    test::TempDir temp;
    // Kept apart from `temp`, whose whole content is compared at the end; a spool in there would
    // show up in that list.
    test::TempDir spooled;  // the upload's body, as the route spools it
    fs::path spool = spooled / "body";
    std::ofstream(spool) << R"({"dataBase64": "QUJD"})";
    // The naming callback ignores the name it is handed and returns a fixed one, so the cleaning
    // rules play no part and each call aims at exactly the path under test.
    auto write_base64_upload = [&spool](const fs::path& folder, const std::string& name, std::string word) {
        return store_spooled_upload(spool, UploadTarget{folder, [name](std::string_view) { return name; }, word});
    };
    // A folder already holds the final name, so the upload can't take its place.
    fs::create_directories(temp / "models" / "taken.glb");
    std::ofstream(temp / "file") << "x";

    auto error_of = [](const http::Response& r) { return Json::parse(r.body())["error"].get<std::string>(); };
    http::Response into_folder = write_base64_upload(temp / "models", "taken.glb", "models");
    EXPECT_EQ(into_folder.result_int(), 400u);
    EXPECT_EQ(error_of(into_folder), "Is a directory (os error 21)");
    // The parent of the target folder is a plain file, so the folder itself can't be made.
    http::Response under_file = write_base64_upload(temp / "file" / "models", "a.glb", "models");
    EXPECT_EQ(under_file.result_int(), 400u);
    EXPECT_EQ(error_of(under_file), "Not a directory (os error 20)");

    if (::geteuid() != 0) {  // root writes anywhere
        // Mode 0500 lets the owner list and enter the folder but not create or rename entries in
        // it. The mode is put back to 0700 right after the call, since removing "old.png" at
        // cleanup needs write permission on its folder.
        fs::create_directories(temp / "locked");
        std::ofstream(temp / "locked" / "old.png") << "old picture";
        ::chmod((temp / "locked").c_str(), 0500);
        http::Response locked = write_base64_upload(temp / "locked", "old.png", "images");
        ::chmod((temp / "locked").c_str(), 0700);
        EXPECT_EQ(error_of(locked), "Permission denied (os error 13)");
        EXPECT_EQ(read_file_bytes(temp / "locked" / "old.png"), "old picture");
    }
    std::vector<std::string> left;
    // The walk covers the entire tree, so a leftover shows under whatever name it has. Its order
    // is unspecified, hence the sort before comparing.
    for (auto& e : fs::recursive_directory_iterator(temp.path())) left.push_back(fs::relative(e.path(), temp.path()).string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {"file", "models", "models/taken.glb"};
    if (::geteuid() != 0) expected = {"file", "locked", "locked/old.png", "models", "models/taken.glb"};
    EXPECT_EQ(left, expected);
}

// Points both folder variables at paths under a new temporary folder without creating them, so a
// test starts with neither present unless it makes one. `temp` is initialised before the
// constructor's body runs, which is why the body can use it.
class SeedTest : public ::testing::Test {
protected:
    SeedTest() {
        ::setenv("VORN_MODELS_DIR", (temp / "models").c_str(), 1);
        ::setenv("VORN_IMAGES_DIR", (temp / "images").c_str(), 1);
    }
    test::TempDir temp{"vorn-seed-"};
};

const std::string DEFAULT_MODEL = "sample-house.glb";
const std::string DEFAULT_IMAGE = "Screenshot 2026-08-29 at 10.00.39AM.png";

// The fallback text keeps a missing built-in file from comparing equal to an empty stored one.
std::string built_in(const EmbeddedDir& tree, const std::string& name) {
    return read_folder_file(EmbeddedFolder{&tree, "tree"}, name).value_or("<missing>");
}

TEST_F(SeedTest, AFreshFolderGetsTheDefaults) {
    seed_models_and_images();
    EXPECT_EQ(read_file_bytes(temp / "models" / DEFAULT_MODEL), built_in(EMBEDDED_MODELS, DEFAULT_MODEL));
    EXPECT_EQ(read_file_bytes(temp / "images" / DEFAULT_IMAGE), built_in(EMBEDDED_IMAGES, DEFAULT_IMAGE));
    // One entry exactly: the seeding leaves no part file beside the default.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp / "models"), {}), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(temp / "images"), {}), 1);
    // The sample model is glTF 2.0 binary.
    EXPECT_TRUE(built_in(EMBEDDED_MODELS, DEFAULT_MODEL).starts_with(std::string("glTF\x02\0\0\0", 8)));
}

// Whatever already stands at the path counts as existing: an empty folder isn't filled, and a
// plain file isn't replaced.
TEST_F(SeedTest, AnExistingFolderIsLeftAsItIs) {
    fs::create_directories(temp / "models");
    std::ofstream(temp / "images") << "a file where the folder would be";
    seed_models_and_images();
    EXPECT_TRUE(fs::is_empty(temp / "models"));
    EXPECT_TRUE(fs::is_regular_file(temp / "images"));
}

TEST_F(SeedTest, AFailureIsSaidAndTheOtherFolderStillSeeded) {
    std::ofstream(temp / "file") << "x";
    auto models = temp / "file" / "models";
    ::setenv("VORN_MODELS_DIR", models.c_str(), 1);
    // Capturing starts before the seeding, and the text is compared whole, so the folder that
    // succeeds must print nothing.
    test::ConsoleCapture err(stderr);
    seed_models_and_images();
    EXPECT_EQ(err.text(), "Cannot write " + models.string() + ": Not a directory (os error 20) - uploads won't be kept\n");
    EXPECT_TRUE(fs::exists(temp / "images" / DEFAULT_IMAGE));
}

// A process killed mid-upload leaves its spool and part files; the next start removes them, and
// nothing else: not the uploads of a process still running, not this run's, not a link.
TEST(UploadLeftovers, OnlyTheFilesOfGoneProcessesAreRemoved) {
    test::TempDir temp;
    const std::string gone = "999999999";  // above any process id the system hands out
    const std::string me = std::to_string(::getpid());
    struct Row {
        std::string name;
        bool removed;
    };
    // A name qualifies by its ".upload-" prefix, the number of a process that is gone, and a
    // ".body" or ".part" ending. Each kept row misses one of these or more.
    const Row rows[] = {
        {".upload-" + gone + "-3-12345.body", true},
        {".upload-" + gone + "-4-777.part", true},
        {".upload-1-5-99.body", false},  // process 1 runs
        {".upload-" + me + "-6-1.part", false},
        {".upload-" + gone + "-7-1.txt", false},
        {".upload-x-8-1.body", false},
        {"house.glb", false},
    };
    for (const auto& row : rows) std::ofstream(temp.path() / row.name) << "bytes";
    // This name meets every condition for removal, so only being a link keeps it.
    fs::create_symlink(temp.path() / "house.glb", temp.path() / (".upload-" + gone + "-9-1.body"));
    remove_stale_upload_files(temp.path());
    for (const auto& row : rows) EXPECT_EQ(!fs::exists(temp.path() / row.name), row.removed) << row.name;
    // Asks about the link itself; `fs::exists` would follow it to "house.glb".
    EXPECT_TRUE(fs::is_symlink(temp.path() / (".upload-" + gone + "-9-1.body")));
}

}  // namespace
}  // namespace vorn
