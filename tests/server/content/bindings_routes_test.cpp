// GET and PUT "/api/bindings" over a real server: reading the stored file, normalising a faulty
// document (the golden pair bindings_messy.json / bindings_normalized.json), the live message, and
// the refusals of bodies that aren't JSON documents.
#include "content_fixture.hpp"
#include "tests/support/console_capture.hpp"

namespace vorn {
namespace {

using test::ContentTest;
using test::Reply;
namespace bhttp = boost::beast::http;

constexpr const char* EMPTY_DOC =
    R"({"light":[],"switch":[],"climate":[],"security":[],"media":[],"sensor":[],"generic":[],)"
    R"("customCategories":[],"glbs":[],"pages":[]})";

void write_text(const std::filesystem::path& path, const std::string& text) {
    ASSERT_TRUE(write_file_atomic(path, text).empty());
}

TEST_F(ContentTest, WithoutAFileTheDocumentIsEmpty) {
    Reply r = call(bhttp::verb::get, "/api/bindings");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, EMPTY_DOC);
}

// Reading checks only that lists are lists; it normalises nothing but the custom categories.
TEST_F(ContentTest, ReadingReshapesTheStoredFile) {
    struct Case {
        std::string stored;
        std::string served;
    };
    const Case cases[] = {
        {R"({"light": 5, "pages": [1]})",
         R"({"light":[],"switch":[],"climate":[],"security":[],"media":[],"sensor":[],"generic":[],)"
         R"("customCategories":[],"glbs":[],"pages":[1]})"},
        {R"({"glbs": [{"odd": true}], "customCategories": [{"id": "a"}, {"id": "a", "label": "Again"}, {"id": "switch"}],
             "a": ["not a binding"], "extra": 1, "switch": [{"name": 7}]})",
         R"({"light":[],"switch":[{"name":7}],"climate":[],"security":[],"media":[],"sensor":[],"generic":[],)"
         R"("customCategories":[{"id":"a","label":"a","icon":"⭐"},{"id":"a","label":"Again","icon":"⭐"}],)"
         R"("glbs":[{"odd":true}],"pages":[],"a":["not a binding"]})"},
        {"[1, 2]", EMPTY_DOC},
    };
    for (auto& c : cases) {
        write_text(folder / "bindings.json", c.stored);
        EXPECT_EQ(call(bhttp::verb::get, "/api/bindings").body, c.served) << c.stored;
    }
}

// A file that can't be read as JSON reads as the empty document and is set aside, so that the next
// save doesn't replace what the user may still want from it.
TEST_F(ContentTest, AnUnreadableFileIsSetAside) {
    write_text(folder / "bindings.json", "{\"light\": [");
    test::ConsoleCapture err(stderr);
    EXPECT_EQ(call(bhttp::verb::get, "/api/bindings").body, EMPTY_DOC);
    EXPECT_TRUE(err.text().starts_with("Failed to read " + (folder / "bindings.json").string() + ": ")) << err.text();
    EXPECT_FALSE(std::filesystem::exists(folder / "bindings.json"));
    auto files = files_in_folder();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].starts_with("bindings.json.bad-")) << files[0];
}

TEST_F(ContentTest, ASavedDocumentComesBackNormalised) {
    std::string messy = read_file_bytes(test::content_test_files() / "bindings_messy.json").value();
    Json expected = test::read_json_file(test::content_test_files() / "bindings_normalized.json");

    Reply r = put_bindings(messy);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true})");

    Json served = get_json("/api/bindings");
    test::expect_matches(expected, served);
    // The file holds the same, two-space indented and without a final newline.
    EXPECT_EQ(read_file_bytes(folder / "bindings.json").value(), served.dump(2));

    auto messages = live_messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["type"], "bindings");
    EXPECT_EQ(messages[0]["bindings"], served);

    // Saved again as it is served, the document stays the same but for a "z" that was written as
    // null (an infinite stacking order), which is no number any more.
    EXPECT_EQ(put_bindings(served.dump()).status, 200u);
    Json& infinite_z = served["pages"][1]["widgets"][4];
    ASSERT_TRUE(infinite_z["z"].is_null());
    infinite_z.erase("z");
    EXPECT_EQ(get_json("/api/bindings"), served);
}

TEST_F(ContentTest, ABodyThatIsNoObjectSavesTheEmptyDocument) {
    for (std::string body : {"[]", "5", "\"text\"", "null"}) {
        write_text(folder / "bindings.json", R"({"light": [{"id": "kept"}]})");
        Reply r = put_bindings(body);
        EXPECT_EQ(r.status, 200u) << body;
        EXPECT_EQ(r.body, R"({"ok":true})") << body;
        EXPECT_EQ(call(bhttp::verb::get, "/api/bindings").body, EMPTY_DOC) << body;
    }
}

TEST_F(ContentTest, JsonContentTypesWithParametersAndSuffixesAreAccepted) {
    for (std::string type : {"application/json; charset=utf-8", "Application/JSON", "application/vnd.api+json"}) {
        Reply r = call(bhttp::verb::put, "/api/bindings", "{}", type);
        EXPECT_EQ(r.status, 200u) << type;
    }
}

// Refused by the body extraction before anything is saved or announced.
TEST_F(ContentTest, BodiesThatAreNoJsonDocumentsAreRefused) {
    std::string deep = std::string(100, '[') + std::string(100, ']');
    std::string wide = "{";
    for (int i = 0; i < 10'001; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    wide += "}";
    struct Case {
        std::string body;
        std::string content_type;
        unsigned status;
        std::string answer_starts;
    };
    const Case cases[] = {
        {"{}", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
        {"{}", "", 415, "Expected request with `Content-Type: application/json`"},
        {"{}", "application/jsonx", 415, "Expected request with `Content-Type: application/json`"},
        {"{}", "text/json", 415, "Expected request with `Content-Type: application/json`"},
        {"", "application/json", 400, "Failed to parse the request body as JSON: "},
        {"{\"light\": [", "application/json", 400, "Failed to parse the request body as JSON: "},
        {"{} {}", "application/json", 400, "Failed to parse the request body as JSON: "},
        {"\"\xff\"", "application/json", 400, "Failed to parse the request body as JSON: "},
        {deep, "application/json", 400, "Failed to parse the request body as JSON: Invalid JSON: nested more than 32 deep"},
        {wide, "application/json", 400, "Failed to parse the request body as JSON: Invalid JSON: an object has more"},
        {std::string(2 * 1024 * 1024 + 1, ' '), "application/json", 413,
         "Failed to buffer the request body: length limit exceeded"},
    };
    for (auto& c : cases) {
        Reply r = call(bhttp::verb::put, "/api/bindings", c.body, c.content_type);
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
        EXPECT_TRUE(r.body.starts_with(c.answer_starts)) << r.body;
        EXPECT_EQ(std::string(r.headers[bhttp::field::content_type]), "text/plain; charset=utf-8");
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "bindings.json"));
    EXPECT_TRUE(live_messages().empty());
}

// Deep values inside the guarded parse's limit, long texts and many records go through whole.
TEST_F(ContentTest, BigAndDeepDocumentsWithinTheLimitsAreKept) {
    Json fixed = Json::object();
    Json* at = &fixed;
    for (int i = 0; i < 25; ++i) at = &((*at)["d"] = Json::object());
    Json doc = {{"light", Json::array()}};
    for (int i = 0; i < 2000; ++i)
        doc["light"].push_back({{"id", "b" + std::to_string(i)}, {"name", std::string(500, 'n')}, {"fixedArgs", fixed}});
    Reply r = put_bindings(doc.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    Json served = get_json("/api/bindings");
    ASSERT_EQ(served["light"].size(), 2000u);
    EXPECT_EQ(served["light"][1999]["name"], std::string(60, 'n'));
    EXPECT_EQ(served["light"][1999]["fixedArgs"], fixed);
}

// A name or label longer than its limit is cut there, and a blank the cut leaves at the end goes
// with it (a heading would show "the lighting around " or stick a plural "s" to a cut word); a text
// that fits keeps its blanks as typed.
TEST_F(ContentTest, ACutNameOrLabelLosesTheBlankTheCutLeaves) {
    const std::string x39(39, 'x'), n59(59, 'n');
    std::string wide39;  // 39 Chinese characters: the cut counts characters, not bytes
    for (int i = 0; i < 39; ++i) wide39 += "\u5BA2";
    struct Case {
        std::string typed;
        std::string category_label;  // cut at 40
        std::string binding_name;    // cut at 60, as are page, scene and widget names
    };
    const Case cases[] = {
        {x39 + " around", x39, x39 + " around"},
        {x39 + "\u3000\u00A0\t" + std::string(30, 'y'), x39, x39 + "\u3000\u00A0\t" + std::string(18, 'y')},
        {wide39 + "  lamps", wide39, wide39 + "  lamps"},
        {std::string(61, ' ') + "x", "cat", std::string()},  // only blanks before the cut: the default
        {x39 + " ", x39 + " ", x39 + " "},                  // no cut: kept as typed
        {n59 + " and more", std::string(40, 'n'), n59},
        {n59 + "\u3000x", std::string(40, 'n'), n59},
    };
    for (auto& c : cases) {
        Json widget = {{"id", "w1"}, {"type", "appUrl"}, {"x", 0}, {"y", 0}, {"w", 2}, {"h", 1}, {"label", c.typed},
                       {"url", "https://example.com/"}};
        Json doc = {
            {"customCategories", {{{"id", "cat"}, {"label", c.typed}}}},
            {"light", {{{"id", "b1"}, {"name", c.typed}}}},
            {"pages", {{{"id", "p1"}, {"name", c.typed}, {"widgets", {widget}}}}},
            {"glbs", {{{"id", "g1"}, {"name", c.typed}}}},
        };
        ASSERT_EQ(put_bindings(doc.dump()).status, 200u) << c.typed;
        Json served = get_json("/api/bindings");
        EXPECT_EQ(served["customCategories"][0]["label"], c.category_label) << c.typed;
        EXPECT_EQ(served["light"][0]["name"], c.binding_name) << c.typed;
        const std::string page_name = c.binding_name.empty() ? "Untitled" : c.binding_name;
        EXPECT_EQ(served["pages"][0]["name"], page_name) << c.typed;
        EXPECT_EQ(served["glbs"][0]["name"], page_name) << c.typed;
        EXPECT_EQ(served["pages"][0]["widgets"][0]["label"], c.binding_name) << c.typed;
    }
}

// Every custom category is a key of the stored document; a document with more of them than a stored
// object may hold members would be set aside when read back, so the surplus is dropped on saving.
TEST_F(ContentTest, ASavedDocumentCanAlwaysBeReadBack) {
    Json doc = {{"customCategories", Json::array()}};
    for (int i = 0; i < 12'000; ++i) doc["customCategories"].push_back({{"id", "c" + std::to_string(i)}});
    ASSERT_EQ(put_bindings(doc.dump()).status, 200u);
    Json served = get_json("/api/bindings");
    ASSERT_EQ(served["customCategories"].size(), 9990u);
    EXPECT_EQ(served["customCategories"][9989]["id"], "c9989");
    EXPECT_EQ(served.size(), 10'000u);
    EXPECT_TRUE(std::filesystem::exists(folder / "bindings.json"));
}

TEST_F(ContentTest, AFailedSaveAnswers500AndAnnouncesNothing) {
    auto path = folder / "missing" / "bindings.json";
    ::setenv("VORN_BINDINGS", path.c_str(), 1);
    Reply r = put_bindings("{}");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(Json::parse(r.body), Json({{"error", path.string() + ": No such file or directory (os error 2)"}}));
    EXPECT_TRUE(live_messages().empty());
}

}  // namespace
}  // namespace vorn
