// Attachments over HTTP: uploads, downloads and their headers, ids that try to leave the folder,
// the size limit, and a chat message that carries a file.
#include <gtest/gtest.h>

#include "server/comm/comm_files.hpp"
#include "tests/server/comm/comm_fixture.hpp"

namespace vorn::test {
namespace {

// The constructor starts the server, so each test begins with one running on a fresh folder; the
// folder and clock are base class members and exist by then.
class CommFilesTest : public CommTest {
protected:
    CommFilesTest() { start(); }

    Reply upload(const std::string& body, const std::string& query = "", const std::string& type = "") {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!type.empty()) headers.emplace_back("Content-Type", type);
        return request(server->port(), bhttp::verb::post, "/api/comm-file" + query, body, headers);
    }
    Json upload_json(const std::string& body, const std::string& query = "", const std::string& type = "") {
        Reply r = upload(body, query, type);
        EXPECT_EQ(r.status, 200u) << r.body;
        return Json::parse(r.body);
    }
    Reply download(const std::string& id) { return get(server->port(), "/api/comm-file/" + id); }
    // Counts directory entries, and an upload makes two: the data and its .json record. With the
    // error code, a folder that does not exist yet counts as 0 instead of throwing.
    std::size_t files_stored() {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(folder / "comm_files", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    }
};

// The slashes of ../../x.txt are dropped and its dots stay, giving ....x.txt; spaces, a control
// character and a tab leave nothing, so the name falls back to "file". Names stop at 120
// characters and types at 100, here x/ plus 98 t.
TEST_F(CommFilesTest, UploadsKeepACleanedNameAndType) {
    struct Case {
        std::string query, type;
        std::string name, stored_type;
    } cases[] = {
        {"", "", "file", "application/octet-stream"},
        {"?name=..%2F..%2Fx.txt", "text/plain", "....x.txt", "text/plain"},
        {"?name=photo%201.jpg", "image/jpeg; charset=binary", "photo 1.jpg", "image/jpeg"},
        {"?name=%20%01%09%20", "", "file", "application/octet-stream"},
        {"?name=" + std::string(200, 'n'), "x/" + std::string(150, 't'), std::string(120, 'n'), "x/" + std::string(98, 't')},
    };
    for (auto& c : cases) {
        Json reply = upload_json("bytes", c.query, c.type);
        EXPECT_EQ(reply["name"], c.name) << c.query;
        EXPECT_EQ(reply["type"], c.stored_type) << c.type;
        EXPECT_EQ(reply["size"], 5);
        std::string id = reply["id"];
        EXPECT_TRUE(is_comm_file_id(id));
        EXPECT_EQ(read_file_bytes(folder / "comm_files" / id), "bytes");
        EXPECT_EQ(read_json("comm_files/" + id + ".json"), (Json{{"name", c.name}, {"type", c.stored_type}, {"size", 5}}));
    }
    EXPECT_EQ(files_stored(), 2 * std::size(cases));
}

TEST_F(CommFilesTest, DownloadsShowOnlyListedImagesAndNeverSniff) {
    struct Case {
        std::string query, type;
        std::string content_type, disposition;
    } cases[] = {
        {"?name=photo%201.jpg", "image/jpeg", "image/jpeg", "inline; filename*=UTF-8''photo%201.jpg"},
        {"?name=page.html", "text/html", "application/octet-stream", "attachment; filename*=UTF-8''page.html"},
        {"?name=d.svg", "image/svg+xml", "application/octet-stream", "attachment; filename*=UTF-8''d.svg"},
        {"?name=x.png", "IMAGE/PNG", "application/octet-stream", "attachment; filename*=UTF-8''x.png"},
        {"?name=%C3%A9%22%3B%0D%0Ab", "", "application/octet-stream", "attachment; filename*=UTF-8''%C3%A9%22%3Bb"},
    };
    // The body is the same HTML in each case, so the declared type alone decides. IMAGE/PNG
    // becomes an attachment because types are matched with case. The last name loses its CR and
    // LF, while its quote and semicolon stay, percent-encoded.
    for (auto& c : cases) {
        std::string id = upload_json("<html><script>alert(1)</script>", c.query, c.type)["id"];
        Reply r = download(id);
        ASSERT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, "<html><script>alert(1)</script>");
        EXPECT_EQ(r.headers["content-type"], c.content_type);
        EXPECT_EQ(r.headers["content-disposition"], c.disposition);
        EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
        EXPECT_EQ(r.headers["cache-control"], "private, max-age=31536000, immutable");
    }
}

TEST_F(CommFilesTest, IdsThatAreNotTheServersAreNotFound) {
    // These two sit one level above comm_files, laid out like a data file and its record, so an id
    // that resolved to ../secret would find both.
    write_file_atomic(folder / "secret.json", R"({"name":"s"})");
    write_file_atomic(folder / "secret", "secret");
    std::string id = upload_json("x")["id"];
    for (std::string bad : {std::string("..%2Fsecret"), std::string("%2E%2E"), std::string(".."), id + ".json",
                            std::string(65, 'a'), std::string("0b0e6a4c-3a0a-4a6e-8b1c-2d7e0f3b9a10"),
                            std::string("0B0E6A4C-3A0A-4A6E-8B1C-2D7E0F3B9A10")}) {
        // Some of these paths may be turned down with another status, so each must only avoid a
        // 200 and the secret text; the exact body is checked just for a 404.
        Reply r = download(bad);
        EXPECT_NE(r.status, 200u) << bad;
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << bad;
        if (r.status == 404) {
            EXPECT_EQ(r.body, "Not found");
        }
    }
    // A data file whose record has gone, or is not an object, is not found either.
    fs::remove(folder / "comm_files" / (id + ".json"));
    // The data file is still there, but a download needs its record too. The [1] written next
    // parses as JSON and still does not count as a record.
    EXPECT_EQ(download(id).status, 404u);
    write_file_atomic(folder / "comm_files" / (id + ".json"), "[1]");
    EXPECT_EQ(download(id).status, 404u);
}

TEST_F(CommFilesTest, EmptyAndOverLongBodiesAreRefusedAndStoreNothing) {
    Reply empty = upload("");
    EXPECT_EQ(empty.status, 400u);
    EXPECT_EQ(Json::parse(empty.body), (Json{{"ok", false}, {"error", "empty"}}));
    // One byte over the limit is refused, exactly the limit is taken. The count of 0 is read in
    // between, so the final 2 are the data and record of the last upload alone.
    EXPECT_EQ(upload(std::string(COMM_FILE_LIMIT + 1, 'x')).status, 413u);
    EXPECT_EQ(files_stored(), 0u);
    Json at_limit = upload_json(std::string(COMM_FILE_LIMIT, 'x'));
    EXPECT_EQ(at_limit["size"], COMM_FILE_LIMIT);
    EXPECT_EQ(files_stored(), 2u);
}

TEST_F(CommFilesTest, AChatMessageCarriesTheAttachmentRecord) {
    auto anna = named_page("Anna");
    std::string id = upload_json("png", "?name=a.png", "image/png")["id"];
    // The request gives only the file's id; name, type and size in the message come from the
    // stored record, 3 being the length of "png". Text of spaces is accepted next to a file and
    // passed on unchanged.
    ASSERT_EQ(anna->request("commChatMessage", {{"text", "  "}, {"file", {{"id", id}}}})["ok"], true);
    Json m = anna->next("commChatMessage");
    EXPECT_EQ(m["text"], "  ");
    EXPECT_EQ(m["file"], (Json{{"name", "a.png"}, {"type", "image/png"}, {"size", 3}, {"id", id}}));
}

}  // namespace
}  // namespace vorn::test
