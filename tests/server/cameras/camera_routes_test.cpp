// The camera list over HTTP: what is stored, what is refused, and the file behind it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/store_file.hpp"
#include "tests/server/cameras/camera_fixture.hpp"

namespace vorn {
namespace {

using test::CameraFixture;

Json file_json(const std::filesystem::path& path) { return Json::parse(*read_file_bytes(path)); }

TEST_F(CameraFixture, AddListAndDeleteKeepTheFileInStep) {
    auto added = test::post(port(), "/api/cameras", R"({"name":"Porch","rtspUrl":"rtsp://u:p@cam/1","extra":1})");
    ASSERT_EQ(added.status, 200u);
    Json reply = Json::parse(added.body);
    ASSERT_TRUE(reply["id"].is_string());
    std::string id = reply["id"];
    EXPECT_TRUE(id.starts_with("cam-")) << id;
    EXPECT_EQ(reply, (Json{{"ok", true}, {"id", id}}));

    Json expected = Json::array({{{"id", id}, {"name", "Porch"}, {"rtspUrl", "rtsp://u:p@cam/1"}}});
    EXPECT_EQ(Json::parse(test::get(port(), "/api/cameras").body), expected);
    EXPECT_EQ(file_json(folder / "cameras.json"), expected);
    EXPECT_EQ(*read_file_bytes(folder / "cameras.json"), to_pretty(expected));

    auto removed = test::request(port(), test::bhttp::verb::delete_, "/api/cameras/" + id);
    EXPECT_EQ(removed.status, 200u);
    EXPECT_EQ(removed.body, R"({"ok":true})");
    EXPECT_EQ(file_json(folder / "cameras.json"), Json::array());
}

// Records hold RTSP passwords: the file is the owner's alone, even when it was readable before.
TEST_F(CameraFixture, TheFileIsWrittenOwnerOnly) {
    { std::ofstream(folder / "cameras.json") << "[]"; }
    ::chmod((folder / "cameras.json").c_str(), 0644);
    ASSERT_EQ(test::post(port(), "/api/cameras", R"({"name":"a","rtspUrl":"rtsp://x"})").status, 200u);
    struct stat st {};
    ASSERT_EQ(::stat((folder / "cameras.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CameraFixture, AddRefusesWhatIsNotTrue) {
    struct Case {
        const char* body;
        const char* error;
    } cases[] = {
        {R"({"name":0,"rtspUrl":"rtsp://x"})", "name and rtspUrl are required"},
        {R"({"name":"a","rtspUrl":""})", "name and rtspUrl are required"},
        {R"({"name":"a","rtspUrl":null})", "name and rtspUrl are required"},
        {R"({"name":false,"rtspUrl":"rtsp://x"})", "name and rtspUrl are required"},
        {R"({"rtspUrl":"rtsp://x"})", "name and rtspUrl are required"},
        {"", "name and rtspUrl are required"},
        {"[1]", "name and rtspUrl are required"},
    };
    for (auto& c : cases) {
        auto reply = test::post(port(), "/api/cameras", c.body);
        EXPECT_EQ(reply.status, 400u) << c.body;
        EXPECT_EQ(Json::parse(reply.body), (Json{{"error", c.error}})) << c.body;
    }
    auto broken = test::post(port(), "/api/cameras", "{");
    EXPECT_EQ(broken.status, 400u);
    EXPECT_TRUE(Json::parse(broken.body)["error"].is_string());
    EXPECT_TRUE(Json::parse(test::get(port(), "/api/cameras").body).empty());
}

// Values are kept as sent, whatever their type; only string ids can be deleted.
TEST_F(CameraFixture, ValuesAreStoredAsSentAndOnlyTextIdsMatchADelete) {
    auto numbered = test::post(port(), "/api/cameras", R"({"id":7,"name":["a","b"],"rtspUrl":"rtsp://x"})");
    EXPECT_EQ(Json::parse(numbered.body), (Json{{"ok", true}, {"id", 7}}));
    test::post(port(), "/api/cameras", R"({"id":"7","name":"text","rtspUrl":"rtsp://y"})");
    test::post(port(), "/api/cameras", R"({"id":"7","name":"again","rtspUrl":"rtsp://z"})");
    EXPECT_EQ(test::request(port(), test::bhttp::verb::delete_, "/api/cameras/7").status, 200u);
    EXPECT_EQ(Json::parse(test::get(port(), "/api/cameras").body),
              Json::array({{{"id", 7}, {"name", {"a", "b"}}, {"rtspUrl", "rtsp://x"}}}));
    EXPECT_EQ(test::request(port(), test::bhttp::verb::delete_, "/api/cameras/nothing").body, R"({"ok":true})");
}

// Two cameras added in the same millisecond still get ids of their own, so deleting one leaves the other.
TEST_F(CameraFixture, CamerasAddedTogetherGetTheirOwnIds) {
    std::string first = Json::parse(test::post(port(), "/api/cameras", R"({"name":"a","rtspUrl":"rtsp://x"})").body)["id"];
    std::string second = Json::parse(test::post(port(), "/api/cameras", R"({"name":"b","rtspUrl":"rtsp://x"})").body)["id"];
    EXPECT_NE(first, second);
}

TEST(CameraStoreTest, LoadsTheListAFileHolds) {
    test::TempDir folder;
    Json list = Json::array({{{"id", "cam-1"}, {"name", "Gate"}, {"rtspUrl", "rtsp://gate"}}, "hand-edited"});
    { std::ofstream(folder / "cameras.json") << list.dump(); }
    EXPECT_EQ(Json(load_camera_store_from(folder / "cameras.json")->cameras), list);
    EXPECT_TRUE(load_camera_store_from(folder / "missing.json")->cameras.empty());
}

}  // namespace
}  // namespace vorn
