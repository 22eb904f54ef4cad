// Drivers added and removed through the API: what reaches the drivers folder, what is refused,
// and how a replaced built-in driver is treated by the next seeding.
#include "server/data/driver_packages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/store_file.hpp"
#include "server/data/driver_seed.hpp"
#include "tests/server/main/instances_fixture.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::InstancesTest;

// The blanks after the colons matter: the test compares bytes, so a manifest that was parsed and
// written out again would not match.
const std::string PLUG_MANIFEST = R"({"id": "my-plug", "displayName": "My plug", "actions": []})";
const std::string PLUG_JS = "module.exports = { create() { return {}; } };\n";

// Both files travel as strings inside the JSON body, so the manifest is JSON text within JSON, not
// a nested object.
Json upload(const std::string& id, const std::string& manifest, const std::string& js) {
    return Json{{"driverId", id}, {"manifestJson", manifest}, {"driverJs", js}};
}

class DriverPackages : public InstancesTest {
protected:
    // A file that can't be read gives a marker text, so a comparison fails with a readable
    // message.
    std::string read(const fs::path& p) { return read_file_bytes(p).value_or("<missing>"); }
    fs::path drivers = folder / "drivers";
    // Every name in the drivers folder, dot names included: nothing may be left beside a driver.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(drivers)) out.push_back(e.path().filename().string());
        // A directory is listed in no particular order, and the tests compare whole lists.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(DriverPackages, UploadWritesBothFilesAndTheDriverIsListedAndStarts) {
    auto& server = start_server();
    auto r = server.post("/api/drivers", upload("my-plug", PLUG_MANIFEST, PLUG_JS));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(read(drivers / "my-plug" / "manifest.json"), PLUG_MANIFEST);
    EXPECT_EQ(read(drivers / "my-plug" / "driver.js"), PLUG_JS);
    Json listed = server.get_json("/api/drivers");
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const Json& m) { return m["id"] == "my-plug"; }));
    // There is no restart after the upload: the running server has to accept an instance of the
    // new driver right away.
    auto added = server.post("/api/instances", Json{{"id", "plug1"}, {"driver", "my-plug"}, {"connection", {{"transport", "http"}}}});
    EXPECT_EQ(added.status, 200) << added.body;
}

TEST_F(DriverPackages, UploadReplacesAFolderWholeAndLeavesNoSideFolders) {
    auto& server = start_server();
    // The upload has no such file, so it would survive if the two new files were just written over
    // the old ones.
    std::ofstream(drivers / "lamp" / "notes.txt") << "old";
    std::string manifest = R"({"id": "lamp", "displayName": "Lamp, mine"})";
    auto r = server.post("/api/drivers", upload("lamp", manifest, "// mine\n"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(read(drivers / "lamp" / "manifest.json"), manifest);
    EXPECT_EQ(read(drivers / "lamp" / "driver.js"), "// mine\n");
    EXPECT_FALSE(fs::exists(drivers / "lamp" / "notes.txt"));
    // These are the folders of the fixture and nothing more; a temporary or backup folder left by
    // the swap would show up as a fifth name.
    EXPECT_EQ(names(), (std::vector<std::string>{"bad-manifest", "broken", "lamp", "no-manifest"}));
}

TEST_F(DriverPackages, UploadRefusals) {
    struct Case {
        const char* what;
        Json body;
        const char* error_part;
    };
    // Each bad id comes with a manifest that carries the same id, so a mismatch between the two
    // can't be what refuses it. The last row shows that the comparison minds upper and lower case.
    const Case cases[] = {
        {"body not JSON", Json("{"), "parse error"},
        {"no driver.js", Json{{"driverId", "x"}, {"manifestJson", R"({"id":"x"})"}}, "are required"},
        {"files as objects", Json{{"driverId", "x"}, {"manifestJson", {{"id", "x"}}}, {"driverJs", ""}}, "are required"},
        {"empty id", upload("", R"({"id":""})", ""), "Driver id must be"},
        {"parent folder", upload("..", R"({"id":".."})", ""), "Driver id must be"},
        {"dot folder", upload(".builtin", R"({"id":".builtin"})", ""), "Driver id must be"},
        {"nested path", upload("a/b", R"({"id":"a/b"})", ""), "Driver id must be"},
        {"escaping path", upload("../escape", R"({"id":"../escape"})", ""), "Driver id must be"},
        {"blank in id", upload("my plug", R"({"id":"my plug"})", ""), "Driver id must be"},
        {"manifest not JSON", upload("x", "{\"id\": \"x\",", ""), "manifest.json is not valid JSON"},
        {"manifest an array", upload("x", R"(["x"])", ""), "manifest.json must hold a JSON object"},
        {"manifest without id", upload("x", R"({"displayName":"X"})", ""), "must have \"id\": \"x\""},
        {"manifest of another id", upload("x", R"({"id":"y"})", ""), "must have \"id\": \"x\""},
        {"id of another case", upload("x", R"({"id":"X"})", ""), "must have \"id\": \"x\""},
    };
    auto& server = start_server();
    auto before = names();
    for (auto& c : cases) {
        // A string row is sent as raw text. Dumped as JSON, the lone brace would arrive as a valid
        // quoted string and never cause the parse error the row expects.
        auto r = c.body.is_string() ? server.post("/api/drivers", c.body.get<std::string>()) : server.post("/api/drivers", c.body);
        EXPECT_EQ(r.status, 400) << c.what;
        Json body = Json::parse(r.body, nullptr, false);
        EXPECT_NE(body.value("error", "").find(c.error_part), std::string::npos) << c.what << ": " << r.body;
    }
    EXPECT_EQ(names(), before);
    // From the drivers folder "../escape" leads here, where names() does not look.
    EXPECT_FALSE(fs::exists(folder / "escape"));
}

TEST_F(DriverPackages, DeleteRefusesADriverInUseThenRemovesItOnce) {
    auto& server = start_server();
    ASSERT_EQ(server.post("/api/instances", lamp("lamp1")).status, 200);
    ASSERT_EQ(server.post("/api/instances", lamp("lamp2")).status, 200);
    // Stopped, yet still named in the refusal below: a driver is in use as long as an instance of
    // it exists, running or not.
    ASSERT_EQ(server.post("/api/instances/lamp2/stop").status, 200);

    auto refused = server.del("/api/drivers/lamp");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Json::parse(refused.body)["error"], "Driver \"lamp\" is used by \"lamp1\", \"lamp2\": remove those instances first");
    // The refusal must come before anything is deleted.
    EXPECT_TRUE(fs::exists(drivers / "lamp" / "driver.js"));

    ASSERT_EQ(server.del("/api/instances/lamp1").status, 200);
    ASSERT_EQ(server.del("/api/instances/lamp2").status, 200);
    EXPECT_EQ(server.del("/api/drivers/lamp").status, 200);
    EXPECT_EQ(names(), (std::vector<std::string>{"bad-manifest", "broken", "no-manifest"}));
    // The first delete took the folder away, so the same request now finds no driver.
    EXPECT_EQ(server.del("/api/drivers/lamp").status, 404);
}

TEST_F(DriverPackages, DeleteOfANameThatIsNoDriverFolderRemovesNothing) {
    auto& server = start_server();
    // A real entry of the folder that is not a driver folder, so that its 404 can't come from the
    // name being absent.
    std::ofstream(drivers / ".builtin.json") << "{}";
    auto before = names();
    // Some names are percent-encoded: %2E%2E decodes to "..", and lamp%2F.. to "lamp/..", which as
    // a path is the drivers folder itself. Deleting that would take every driver with it.
    for (const char* target : {"/api/drivers/..", "/api/drivers/%2E%2E", "/api/drivers/.builtin.json",
                               "/api/drivers/lamp%2F..", "/api/drivers/missing"}) {
        EXPECT_EQ(server.del(target).status, 404) << target;
    }
    EXPECT_EQ(names(), before);
}

// A built-in driver replaced from the admin page is the user's from then on: a later version of
// the program keeps it as it is.
TEST(DriverPackageSeeding, AReplacedBuiltInDriverIsKeptByTheNextSeeding) {
    // The lengths given in the entries leave out the closing zero of each literal: 2 for "v1", and
    // sizeof MAN - 1 for the manifest.
    static const unsigned char JS1[] = "v1";
    static const unsigned char JS2[] = "v2";
    static const unsigned char MAN[] = R"({"id":"lamp"})";
    static const EmbeddedEntry LAMP1[] = {{EmbeddedEntry::Kind::File, "lamp/driver.js", JS1, 2, nullptr, 0},
                                          {EmbeddedEntry::Kind::File, "lamp/manifest.json", MAN, sizeof MAN - 1, nullptr, 0}};
    static const EmbeddedEntry LAMP2[] = {{EmbeddedEntry::Kind::File, "lamp/driver.js", JS2, 2, nullptr, 0},
                                          {EmbeddedEntry::Kind::File, "lamp/manifest.json", MAN, sizeof MAN - 1, nullptr, 0}};
    static const EmbeddedEntry ROOT1[] = {{EmbeddedEntry::Kind::Folder, "lamp", nullptr, 0, LAMP1, 2}};
    static const EmbeddedEntry ROOT2[] = {{EmbeddedEntry::Kind::Folder, "lamp", nullptr, 0, LAMP2, 2}};
    // Stand for two releases of the program that differ only in the content of lamp/driver.js.
    const EmbeddedDir v1{"", ROOT1, 1};
    const EmbeddedDir v2{"", ROOT2, 1};

    test::TempDir temp{"vorn-packages-"};
    fs::path drivers = temp.path() / "drivers";
    // The count is of drivers, not files: one lamp folder with two files gives 1.
    ASSERT_EQ(seed_drivers_folder_at(drivers, v1).written, 1u);
    // An empty text means success. The manifest is the same as the built-in one, so the changed
    // driver.js alone has to mark the driver as the user's.
    ASSERT_EQ(write_driver_package(drivers, "lamp", R"({"id":"lamp"})", "mine"), "");
    DriverSeedReport next = seed_drivers_folder_at(drivers, v2);
    // The built-in lamp differs between v1 and v2, so an untouched copy would have been due for an
    // update here.
    EXPECT_EQ(next.kept, std::vector<std::string>{"lamp"});
    EXPECT_EQ(read_file_bytes(drivers / "lamp" / "driver.js"), "mine");

    // Removed, the built-in copy comes back at the next start.
    ASSERT_EQ(remove_driver_package(drivers, "lamp", nullptr), DriverRemoval::removed);
    EXPECT_EQ(seed_drivers_folder_at(drivers, v2).written, 1u);
    // What comes back is the copy of the current release, neither "v1" nor the user's "mine".
    EXPECT_EQ(read_file_bytes(drivers / "lamp" / "driver.js"), "v2");
}

}  // namespace
}  // namespace vorn
