// The instances API over a real server: what it refuses, and what it keeps in "config.json".
#include <gtest/gtest.h>

#include <fstream>

#include "instances_fixture.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::InstancesTest;
using test::Reply;

// Built with dump() so that quotes inside a message are escaped as in a reply: Invalid driver id
// "../x" is expected with a backslash before each quote.
std::string error_body(const std::string& message) { return Json{{"error", message}}.dump(); }

class InstancesApi : public InstancesTest {
protected:
    // The base fixture is built before this body runs, so its folder is there when the server
    // starts.
    InstancesApi() { start_server(); }
    test::InstanceServer& api() { return *server; }
    std::string drivers_display(const std::string& file) { return (folder / "drivers" / file).string(); }
};

TEST_F(InstancesApi, RefusedAddsChangeNothing) {
    const std::string id_rule =
        "Instance id must be letters, numbers, hyphens, or underscores only (no spaces) - e.g. \"living_room_light\"";
    // Rows go from missing fields to bad values. A body that is empty, blank or an array counts as
    // one with no fields, and so does an id that is not a string. An empty string is a given id,
    // so it gets the id rule instead. A well-formed driver id with no manifest gets the path and
    // the system's error.
    struct Case {
        std::string body;
        std::string error;
    } cases[] = {
        {"", "id and driver are required"},
        {" \n", "id and driver are required"},
        {"[]", "id and driver are required"},
        {R"({"id":5,"driver":"lamp"})", "id and driver are required"},
        {R"({"id":"lamp1"})", "id and driver are required"},
        {R"({"id":"lamp1","driver":null})", "id and driver are required"},
        {R"({"id":"a b","driver":"lamp"})", id_rule},
        {R"({"id":"","driver":"lamp"})", id_rule},
        {R"({"id":"../x","driver":"lamp"})", id_rule},
        {R"({"id":"caf\u00e9","driver":"lamp"})", id_rule},
        {R"({"id":"lamp1","driver":"../x"})", "Invalid driver id \"../x\""},
        {R"({"id":"lamp1","driver":""})", "Invalid driver id \"\""},
        {R"({"id":"lamp1","driver":"missing"})", drivers_display("missing/manifest.json") + ": No such file or directory (os error 2)"},
        {R"({"id":"lamp1","driver":"no-manifest"})", drivers_display("no-manifest/manifest.json") + ": No such file or directory (os error 2)"},
    };
    for (auto& c : cases) {
        Reply r = api().post("/api/instances", c.body);
        EXPECT_EQ(r.status, 400u) << c.body;
        EXPECT_EQ(r.body, error_body(c.error)) << c.body;
        EXPECT_EQ(r.headers[boost::beast::http::field::content_type], "application/json");
    }
    // Bodies that aren't JSON, or a manifest that isn't: the reader's own text after the file.
    Reply not_json = api().post("/api/instances", std::string("{\"id\":"));
    EXPECT_EQ(not_json.status, 400u);
    // The parser's wording is left open here; the test asks just for some text under "error".
    EXPECT_TRUE(Json::parse(not_json.body)["error"].is_string());
    Reply bad_manifest = api().post("/api/instances", R"({"id":"lamp1","driver":"bad-manifest"})");
    EXPECT_EQ(bad_manifest.status, 400u);
    EXPECT_TRUE(Json::parse(bad_manifest.body)["error"].get<std::string>().starts_with(drivers_display("bad-manifest/manifest.json") + ": "));

    // Checked after all the refusals together: one instance left behind by any of them would show
    // in the list.
    EXPECT_EQ(api().get("/api/instances").body, "[]");
    EXPECT_FALSE(fs::exists(folder / "config.json"));
}

TEST_F(InstancesApi, AFailedStartKeepsTheInstanceStoppedAndOutOfTheFileUntilTheNextSave) {
    // The driver's own start fails. The 5 is no connection object and the label is empty, to show
    // what is kept of each.
    Reply r = api().post("/api/instances", Json{{"id", "b1"}, {"driver", "broken"}, {"connection", 5}, {"label", ""}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_NE(Json::parse(r.body)["error"].get<std::string>().find("no device here"), std::string::npos) << r.body;
    EXPECT_EQ(api().get_json("/api/instances"),
              Json::parse(R"([{"id":"b1","driver":"broken","displayName":"Broken","label":"","running":false,"actions":[],"events":[]}])"));
    EXPECT_FALSE(fs::exists(folder / "config.json"));
    // The id stays taken after the failed start, even for another driver.
    EXPECT_EQ(api().post("/api/instances", Json{{"id", "b1"}, {"driver", "lamp"}}).body, error_body("Instance \"b1\" already exists"));

    // The next save writes it, with the empty connection object it was given for the 5.
    EXPECT_EQ(api().put("/api/instances/b1", Json{{"label", "Porch"}}).body, R"({"ok":true})");
    // Compares the exact text, so the two-space indent, the key order and the lack of a final
    // newline are all fixed by this test.
    EXPECT_EQ(config_text(),
              "{\n  \"instances\": [\n    {\n      \"id\": \"b1\",\n      \"driver\": \"broken\",\n"
              "      \"connection\": {},\n      \"settings\": {},\n      \"label\": \"Porch\"\n    }\n  ]\n}");
}

TEST_F(InstancesApi, ADriverThatIsNotUtf8FailsWithTheDecodersText) {
    fs::create_directories(folder / "drivers/latin");
    std::ofstream(folder / "drivers/latin/manifest.json") << R"({"id":"latin"})";
    // In UTF-8 the byte e9 opens a three-byte character, but a space follows it, so one byte is
    // invalid. The six bytes of "// caf" come before it, at 0 to 5, which gives index 6 in the
    // message.
    std::ofstream(folder / "drivers/latin/driver.js", std::ios::binary) << "// caf\xe9 au lait\n";
    Reply r = api().post("/api/instances", R"({"id":"l1","driver":"latin"})");
    EXPECT_EQ(r.body, error_body(drivers_display("latin/driver.js") + ": invalid utf-8 sequence of 1 bytes from index 6"));
}

TEST_F(InstancesApi, EditsOfAStoppedInstance) {
    api().post("/api/instances", Json{{"id", "b1"}, {"driver", "broken"}, {"settings", {{"a", 1}}}});
    // The rows run in order on the same instance, so each starts from the label the last one left:
    // the "connection" row expects the 80 letters of the row before it. Labels that are not
    // strings become their JSON text, as 42 gives "42" and [1] gives "[1]", while "", false and
    // null remove the label.
    struct Case {
        Json body;
        Json label;  // null: no label
    } cases[] = {
        {Json{{"label", 42}}, "42"},
        {Json{{"label", std::string(100, 'x')}}, std::string(80, 'x')},
        {Json{{"connection", {{"host", "10.0.0.2"}}}}, std::string(80, 'x')},  // no "label": kept
        {Json{{"label", ""}}, nullptr},
        {Json{{"label", "Hall"}}, "Hall"},
        {Json{{"label", false}}, nullptr},
        {Json{{"label", Json::array({1})}}, "[1]"},
        {Json{{"label", nullptr}}, nullptr},
    };
    for (auto& c : cases) {
        ASSERT_EQ(api().put("/api/instances/b1", c.body).body, R"({"ok":true})") << c.body;
        Json saved = config_json()["instances"][0];
        // A removed label must be absent from the file, not saved as null or as an empty string.
        if (c.label.is_null()) EXPECT_FALSE(saved.contains("label")) << c.body;
        else EXPECT_EQ(saved["label"], c.label) << c.body;
    }
    // The two fields differ: settings are merged key by key, so "a" survives next to the new "b",
    // while a connection that is not an object is ignored and the host from the third row stays.
    api().put("/api/instances/b1", Json{{"settings", {{"b", 2}}}, {"connection", "not an object"}});
    Json saved = config_json()["instances"][0];
    EXPECT_EQ(saved["connection"], (Json{{"host", "10.0.0.2"}}));
    EXPECT_EQ(saved["settings"], (Json{{"a", 1}, {"b", 2}}));

    std::string before = config_text();
    EXPECT_EQ(api().put("/api/instances/nope", Json{{"label", "x"}}).body, error_body("No such instance"));
    EXPECT_EQ(api().put("/api/instances/b1", Json{{"label", "x"}}).status, 200u);
    // Sends the raw text "{", which a Json argument could not express. The label set just before
    // must survive it.
    Reply not_json = api().call(boost::beast::http::verb::put, "/api/instances/b1", "{");
    EXPECT_EQ(not_json.status, 400u);
    EXPECT_EQ(config_json()["instances"][0]["label"], "x");
    (void)before;
}

TEST_F(InstancesApi, UnknownAndBadIdsAreRefusedEverywhere) {
    // The failed start leaves "b1" known but stopped, which its stop, action and "whatever" rows
    // below rely on.
    api().post("/api/instances", Json{{"id", "b1"}, {"driver", "broken"}});
    std::string before = config_text();
    // An unknown id gives 404 for a delete, an action or a read, but 400 for an edit, a start or a
    // stop. The "%2F" keeps the slash inside one path segment, so "../b1" is looked up as an id
    // and not found. For an unknown last segment the instance is checked first: "nope" gets the
    // JSON error, "b1" the plain "Not found".
    struct Case {
        boost::beast::http::verb method;
        std::string target;
        unsigned status;
        std::string body;
    } cases[] = {
        {boost::beast::http::verb::delete_, "/api/instances/nope", 404, error_body("No such instance")},
        {boost::beast::http::verb::delete_, "/api/instances/..%2Fb1", 404, error_body("No such instance")},
        {boost::beast::http::verb::put, "/api/instances/..%2Fx", 400, error_body("No such instance")},
        {boost::beast::http::verb::post, "/api/instances/nope/stop", 400, error_body("Instance not running, or doesn't exist")},
        {boost::beast::http::verb::post, "/api/instances/b1/stop", 400, error_body("Instance not running, or doesn't exist")},
        {boost::beast::http::verb::post, "/api/instances/nope/start", 400, error_body("Instance already running, or doesn't exist")},
        {boost::beast::http::verb::post, "/api/instances/nope/action/on", 404, error_body("No such instance")},
        {boost::beast::http::verb::post, "/api/instances/b1/action/on", 400, error_body("Instance is stopped")},
        {boost::beast::http::verb::get, "/api/instances/nope/state", 404, error_body("No such instance")},
        {boost::beast::http::verb::get, "/api/instances/nope/whatever", 404, error_body("No such instance")},
        {boost::beast::http::verb::get, "/api/instances/b1/whatever", 404, "Not found"},
        {boost::beast::http::verb::get, "/api/instances/x/action/y/z", 404, "Not found"},
    };
    for (auto& c : cases) {
        Reply r = api().call(c.method, c.target, c.method == boost::beast::http::verb::get ? "" : "{}");
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    Reply r = api().get("/api/instances/b1/whatever");
    EXPECT_EQ(r.headers[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(config_text(), before);
}

TEST_F(InstancesApi, DetailsOfAStoppedInstance) {
    api().post("/api/instances", Json{{"id", "b1"}, {"driver", "lamp"}, {"connection", {{"host", "h"}}},
                                      {"settings", {{"password", "hunter2"}, {"poll", 5}}}, {"label", "Desk"}});
    api().post("/api/instances/b1/stop");
    // The lamp may or may not run without the runtime; stop it either way for a stable view.
    api().post("/api/instances/b1/stop");
    // Checks the type alone, since the lamp may have reported states before it was stopped.
    EXPECT_EQ(api().get_json("/api/instances/b1/state").is_object(), true);
    EXPECT_EQ(api().get("/api/instances/b1/events").body, "[]");
    std::ifstream manifest_file(folder / "drivers/lamp/manifest.json");
    EXPECT_EQ(api().get_json("/api/instances/b1/manifest"), Json::parse(manifest_file));

    // Eight bullets for a password of seven letters: the mask does not follow the length of what
    // it hides.
    const std::string mask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
    Reply config = api().get("/api/instances/b1/config");
    // Searches the raw text, so the password may not appear under any key of the reply.
    EXPECT_EQ(config.body.find("hunter2"), std::string::npos);
    EXPECT_EQ(Json::parse(config.body),
              (Json{{"connection", {{"host", "h"}}},
                    {"settings", {{"password", mask}, {"poll", 5}}},
                    {"label", "Desk"},
                    {"running", false},
                    {"category", "light"},
                    {"passwordMask", mask},
                    {"maskedSettings", {"password"}}}));
}

TEST_F(InstancesApi, DriversListSkipsFoldersWithoutAUsableManifest) {
    fs::create_directories(folder / "drivers/.hidden");
    std::ofstream(folder / "drivers/.hidden/manifest.json") << "{}";
    Json list = api().get_json("/api/drivers");
    ASSERT_TRUE(list.is_array());
    std::vector<std::string> ids;
    // A listed manifest without a string "id" would throw here and fail the test, so the "{}" in
    // the hidden folder cannot slip through.
    for (auto& m : list) ids.push_back(m["id"]);
    // The order is checked too: "broken" comes before "lamp".
    EXPECT_EQ(ids, (std::vector<std::string>{"broken", "lamp"}));
}

TEST_F(InstancesApi, HealthShowsTheDriversNameAndTheLastError) {
    api().post("/api/instances", Json{{"id", "b1"}, {"driver", "broken"}, {"label", "Mine"}});
    Json health = api().get_json("/api/health");
    EXPECT_TRUE(health["uptimeMs"].is_number_integer());
    // The label shown is the driver's display name, "Broken", not the instance's own "Mine". The
    // failed start also leaves "lastError" null: its error went into the reply to the add.
    EXPECT_EQ(health["health"], Json::parse(R"([{"id":"b1","label":"Broken","driverKey":"broken","running":false,"lastError":null}])"));
    EXPECT_EQ(api().post("/api/drivers").status, 400u);  // the upload route, missing its three fields
}

}  // namespace
}  // namespace vorn
