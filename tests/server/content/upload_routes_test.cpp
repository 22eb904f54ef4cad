// The model and image routes over a real server: what an upload stores and how it is served, the
// answers to bad uploads (which write nothing), and the body limits at their exact size.
#include "content_fixture.hpp"

namespace vorn {
namespace {

using test::ContentTest;
using test::Reply;
namespace bhttp = boost::beast::http;
using field = bhttp::field;

// Sends a request whose body is `prefix` followed by spaces up to `length` bytes, a mebibyte at a
// time, so a body of hundreds of mebibytes is never held by the client. With `send_body` false only
// the head goes out (the server refuses an over-long body from its declared length alone).
Reply streamed_post(unsigned short port, const std::string& target, const std::string& prefix, std::size_t length,
                    bool send_body = true) {
    asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect(test::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                       "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    asio::write(stream.socket(), asio::buffer(head));
    if (send_body) {
        asio::write(stream.socket(), asio::buffer(prefix));
        const std::string spaces(1 << 20, ' ');
        for (std::size_t left = length - prefix.size(); left > 0;) {
            std::size_t n = std::min(left, spaces.size());
            asio::write(stream.socket(), asio::buffer(spaces.data(), n));
            left -= n;
        }
    }
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buffer, res);
    return {res.result_int(), res.body(), {}};
}

std::string upload_body(const Json& filename, const std::string& data) {
    return Json{{"filename", filename}, {"dataBase64", data}}.dump();
}

TEST_F(ContentTest, UploadedModelsAndImagesAreListedAndServed) {
    EXPECT_EQ(call(bhttp::verb::get, "/api/glb").body, "[]");  // no folder yet

    Reply model = post_json("/api/glb-upload", {{"filename", "My House"}, {"dataBase64", "Z2xURgIAAAA="}});
    EXPECT_EQ(model.status, 200u);
    EXPECT_EQ(model.body, R"({"ok":true,"url":"/models/My House.glb"})");
    Reply image = post_json("/api/image-upload", {{"filename", "Photo.WebP"}, {"dataBase64", "UklGRg=="}, {"extra", 1}});
    EXPECT_EQ(image.body, R"({"ok":true,"url":"/images/Photo.WebP"})");
    Reply svg = post_json("/api/image-upload", {{"filename", "plan.svg"}, {"dataBase64", "PHN2Zy8+"}});
    EXPECT_EQ(svg.body, R"({"ok":true,"url":"/images/plan.svg"})");

    EXPECT_EQ(call(bhttp::verb::get, "/api/glb").body, R"([{"name":"My House.glb","url":"/models/My House.glb"}])");

    Reply served_model = call(bhttp::verb::get, "/models/My%20House.glb");
    EXPECT_EQ(served_model.status, 200u);
    EXPECT_EQ(served_model.body, std::string("glTF\x02\0\0\0", 8));
    EXPECT_EQ(served_model.headers[field::content_type], "model/gltf-binary");
    EXPECT_EQ(served_model.headers["X-Content-Type-Options"], "nosniff");

    Reply served_svg = call(bhttp::verb::get, "/images/plan.svg");
    EXPECT_EQ(served_svg.body, "<svg/>");
    EXPECT_EQ(served_svg.headers[field::content_type], "image/svg+xml");
    EXPECT_EQ(served_svg.headers["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(served_svg.headers["Content-Security-Policy"], "sandbox");
    EXPECT_EQ(call(bhttp::verb::get, "/images/Photo.WebP").body, "RIFF");

    // The same name again replaces the file.
    post_json("/api/glb-upload", {{"filename", "My House.glb"}, {"dataBase64", "QUJD"}});
    EXPECT_EQ(call(bhttp::verb::get, "/models/My%20House.glb").body, "ABC");
}

// Names that would leave the folder are cleaned into plain names inside it.
TEST_F(ContentTest, UploadNamesStayInsideTheirFolder) {
    const std::pair<Json, std::string> cases[] = {
        {"..", "...glb"}, {"/", "model.glb"}, {"a/b", "ab.glb"}, {"", "model.glb"}, {5, "model.glb"},
        {nullptr, "model.glb"}, {"../../x", "....x.glb"},
    };
    for (auto& [name, stored] : cases) {
        Reply r = post_json("/api/glb-upload", {{"filename", name}, {"dataBase64", "QUJD"}});
        EXPECT_EQ(Json::parse(r.body), Json({{"ok", true}, {"url", "/models/" + stored}})) << name;
    }
    Reply image = post_json("/api/image-upload", {{"filename", "shot.bmp"}, {"dataBase64", "QUJD"}});
    EXPECT_EQ(image.body, R"({"ok":true,"url":"/images/shot.bmp.png"})");
    EXPECT_EQ(files_in_folder(), (std::vector<std::string>{"images", "images/shot.bmp.png", "models", "models/....x.glb",
                                                             "models/...glb", "models/ab.glb", "models/model.glb"}));
}

TEST_F(ContentTest, BadUploadsWriteNothing) {
    struct Case {
        std::string target;
        std::string body;
        std::string content_type;
        unsigned status;
        std::string answer;
    };
    const std::string no_data = R"({"error":"No file data received"})";
    const std::string not_base64 = R"({"error":"The file data isn't base64"})";
    const Case cases[] = {
        {"/api/glb-upload", R"({"filename": "a"})", "application/json", 400, no_data},
        {"/api/glb-upload", upload_body("a", ""), "application/json", 400, no_data},
        {"/api/image-upload", R"({"filename": "a", "dataBase64": 5})", "application/json", 400, no_data},
        {"/api/image-upload", R"(["QUJD"])", "application/json", 400, no_data},
        {"/api/image-upload", "\"QUJD\"", "application/json", 400, no_data},
        {"/api/glb-upload", upload_body("a", "QUJ"), "application/json", 400, not_base64},
        {"/api/glb-upload", upload_body("a", "QU JD"), "application/json", 400, not_base64},
        {"/api/glb-upload", upload_body("a", "-_-_"), "application/json", 400, not_base64},
        {"/api/image-upload", upload_body("a", "QUJ="), "application/json", 400, not_base64},
        {"/api/image-upload", upload_body("a", "QUJD"), "text/plain", 415,
         "Expected request with `Content-Type: application/json`"},
        {"/api/glb-upload", "", "application/json", 400, "Failed to parse the request body as JSON: "},
        {"/api/glb-upload", R"({"filename": "a", "dataBase64": "QUJD")", "application/json", 400,
         "Failed to parse the request body as JSON: "},
        {"/api/glb-upload", R"({"filename": "a", "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "application/json", 400, "Failed to parse the request body as JSON: "},
        {"/api/glb-upload", R"({"filename": "a", "x": {"dataBase64": "QUJD"}})", "application/json", 400, no_data},
    };
    for (auto& c : cases) {
        Reply r = call(bhttp::verb::post, c.target, c.body, c.content_type);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_TRUE(r.body.starts_with(c.answer)) << c.body << " -> " << r.body;
    }
    EXPECT_TRUE(files_in_folder().empty());
}

// The data's digits are read in runs while they are plain and a character at a time around
// escapes, white space and padding: both ways give the same bytes and refuse the same texts.
TEST_F(ContentTest, DataIsDecodedTheSameInRunsAndAroundEscapes) {
    const std::string long_run(4 * 30000, 'Q');  // 90000 bytes of 0x41 0x04 0x10, past a read piece
    std::string long_bytes;
    for (int i = 0; i < 30000; ++i) long_bytes += "\x41\x04\x10";
    struct Case {
        std::string raw_data;  // as it stands between the quotes
        std::string bytes;     // stored, or empty when refused
    };
    const Case cases[] = {
        {"QUJDQUI=", "ABCAB"},
        {R"(QU\u004aDQUJD)", "ABCABC"},
        {R"(QUJ\u0044QUJD)", "ABCABC"},
        {"  QUJDQUJD\\n ", "ABCABC"},
        {long_run, long_bytes},
        {long_run + "QUI=", long_bytes + "AB"},
        {"QUJDQUI=QUJD", ""},
        {"QUJDQ*JD", ""},
        {"QUJDQUJ", ""},
        {long_run + " Q", ""},
        // White space beyond ASCII, as UTF-8 and as escapes, is trimmed too; inside, it is refused.
        {"\xE3\x80\x80QUJD\xC2\xA0", "ABC"},
        {R"(\u3000QUJD\u00a0)", "ABC"},
        {"QU\xC2\xA0JD", ""},
        {"QUJD\xC3\xA9", ""},
    };
    for (auto& c : cases) {
        std::string body = R"({"filename": "runs.glb", "dataBase64": ")" + c.raw_data + "\"}";
        Reply r = call(bhttp::verb::post, "/api/glb-upload", body, "application/json");
        if (c.bytes.empty()) {
            EXPECT_EQ(r.status, 400u) << c.raw_data.substr(0, 40);
            continue;
        }
        EXPECT_EQ(r.status, 200u) << c.raw_data.substr(0, 40) << " -> " << r.body;
        EXPECT_EQ(read_file_bytes(folder / "models" / "runs.glb"), c.bytes) << c.raw_data.substr(0, 40);
    }
}

// White space around the data is trimmed; data of white space alone is an empty file.
TEST_F(ContentTest, BlankDataWritesAnEmptyFile) {
    EXPECT_EQ(post_json("/api/image-upload", {{"filename", "blank.png"}, {"dataBase64", "   "}}).status, 200u);
    EXPECT_EQ(read_file_bytes(folder / "images" / "blank.png"), "");
    EXPECT_EQ(post_json("/api/image-upload", {{"filename", "a.png"}, {"dataBase64", "\n QUJD \t"}}).status, 200u);
    EXPECT_EQ(read_file_bytes(folder / "images" / "a.png"), "ABC");
}

// Bodies nested `depth` deep (the top-level object is the first level), with `members` members, or
// with `elements` elements.
std::string nested(std::size_t depth) {
    return R"({"filename": "a", "x": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}
std::string with_members(std::size_t members) {
    std::string body = R"({"filename": "a")";
    for (std::size_t i = 1; i < members; ++i) body += ",\"k" + std::to_string(i) + "\":0";
    return body + "}";
}
std::string with_elements(std::size_t elements) {
    std::string body = "[0";
    for (std::size_t i = 1; i < elements; ++i) body += ",0";
    return body + "]";
}

// An object whose text `head` ends at the first 64 KiB of the body and `tail` begins after it.
std::string across_read(const std::string& head, const std::string& tail) {
    std::string start = R"({"filename": ")";
    std::string body = start + std::string(64 * 1024 - start.size() - 1 - head.size(), 'a') + "\"" + head;
    return body + tail;
}

// An upload reads its body by the rules and limits every other JSON route reads by: each body is
// sent to an upload and to the bindings, and both take it as JSON or both refuse it as not JSON.
TEST_F(ContentTest, UploadsReadJsonAsTheOtherRoutesDo) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Row {
        std::string what;
        std::string body;
        bool json;
    };
    const Row rows[] = {
        {"nested 32 deep", nested(32), true},
        {"nested 33 deep", nested(33), false},
        {"nested 40 deep", nested(40), false},
        {"10,000 members", with_members(10'000), true},
        {"10,001 members", with_members(10'001), false},
        {"20,000 members", with_members(20'000), false},
        {"1,000,000 elements", with_elements(1'000'000), true},
        {"1,000,001 elements", with_elements(1'000'001), false},
        {"1e999999", R"({"x": 1e999999})", false},
        {"-1e999999", R"({"x": -1e999999})", false},
        {"1e400", R"({"x": 1e400})", false},
        {"an integer of 400 digits", R"({"x": 1)" + std::string(400, '0') + "}", false},
        {"the largest double", R"({"x": 1.7976931348623157e308})", true},
        {"a text that rounds to the largest double", R"({"x": 1.7976931348623158e308})", true},
        {"just past the largest double", R"({"x": 1.7976931348623159e308})", false},
        {"1e-999999", R"({"x": 1e-999999})", true},
        // exponents past 32 bits: the value is 0 or too large, as with a shorter exponent
        {"1e-9999999999", R"({"x": 1e-9999999999})", true},
        {"0e9999999999", R"({"x": [0e+9999999999]})", true},
        {"1e9999999999", R"({"x": 1E9999999999})", false},
        {"1e-9999999999 across the 64 KiB read", across_read(R"(, "x": 1e-999)", R"(9999999})"), true},
        {"1e9999999999 across the 64 KiB read", across_read(R"(, "x": 1e999)", R"(9999999})"), false},
        {"1e-9999999999 after an escaped quote", R"({"x": "\"", "y": 1e-9999999999})", true},
        {"-0", R"({"x": -0})", true},
        {"an integer past 64 bits", R"({"x": 184467440737095516160})", true},
        {"a byte-order mark", bom + R"({"filename": "a"})", true},
        {"a byte-order mark alone", bom, false},
        {"two byte-order marks", bom + bom + "{}", false},
        {"a byte-order mark after a space", " " + bom + "{}", false},
        {"an overlong UTF-8 form", "{\"x\": \"\xC0\x80\"}", false},
        {"a UTF-8 surrogate", "{\"x\": \"\xED\xA0\x80\"}", false},
        {"UTF-8 past U+10FFFF", "{\"x\": \"\xF4\x90\x80\x80\"}", false},
        {"a lone continuation byte", "{\"x\": \"\x80\"}", false},
        {"a cut UTF-8 character", "{\"x\": \"\xE2\x82\"}", false},
        {"bad UTF-8 in a key", "{\"\xFF\": 1}", false},
        {"bad UTF-8 in the file name", "{\"filename\": \"\xFE\"}", false},
        {"good UTF-8", "{\"filename\": \"\xE6\x97\xA5\xF0\x9F\x98\x80\"}", true},
        {"a lone high surrogate escape", R"({"x": "\ud800"})", false},
        {"a lone low surrogate escape", R"({"x": "\udc00"})", false},
        {"a surrogate pair escape", R"({"x": "\ud83d\ude00"})", true},
        {"an unknown escape", R"({"x": "\x41"})", false},
        {"a short \\u escape", R"({"x": "\u12"})", false},
        {"a control character in a string", "{\"x\": \"a\tb\"}", false},
        {"text after the value", "{} x", false},
        {"two values", "{}{}", false},
        {"white space after the value", "{} \r\n\t", true},
        {"an empty body", "", false},
        {"white space alone", " \n ", false},
        {"a trailing comma", R"({"x": 1,})", false},
        {"a comment", R"({"x": 1 /* one */})", false},
        {"single quotes", "{'x': 1}", false},
        {"NaN", R"({"x": NaN})", false},
        {"a leading zero", R"({"x": 01})", false},
        {"a bare decimal point", R"({"x": 1.})", false},
        {"a plus sign", R"({"x": +1})", false},
        {"a cut literal", R"({"x": tru})", false},
        {"unclosed", R"({"x": [1, 2)", false},
        {"a string", R"("QUJD")", true},
        {"a number", "5", true},
        {"null", "null", true},
        {"an empty array", "[]", true},
    };
    auto refused_as_json = [](const Reply& r) {
        return r.status == 400 && r.body.starts_with("Failed to parse the request body as JSON");
    };
    for (const Row& row : rows) {
        Reply upload = call(bhttp::verb::post, "/api/image-upload", row.body);
        Reply bindings = put_bindings(row.body);
        EXPECT_EQ(!refused_as_json(upload), row.json) << row.what << ": the upload answered " << upload.status << " "
                                                      << upload.body.substr(0, 200);
        EXPECT_EQ(!refused_as_json(bindings), row.json) << row.what << ": the bindings answered " << bindings.status
                                                        << " " << bindings.body.substr(0, 200);
    }
}

TEST_F(ContentTest, UploadLimitsHoldAtTheirExactSize) {
    struct Case {
        std::string target;
        std::size_t limit;
        std::string stored;
    };
    const Case cases[] = {
        {"/api/image-upload", 52'428'800, "images/limit.png"},
        {"/api/glb-upload", 314'572'800, "models/limit.glb"},
    };
    for (auto& c : cases) {
        std::string prefix = upload_body("limit", "QUJD");
        Reply at_limit = streamed_post(port(), c.target, prefix, c.limit);
        EXPECT_EQ(at_limit.status, 200u) << c.target << ": " << at_limit.body;
        EXPECT_EQ(read_file_bytes(folder / c.stored), "ABC");

        Reply over = streamed_post(port(), c.target, prefix, c.limit + 1, false);
        EXPECT_EQ(over.status, 413u) << c.target;
        EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
    }
}

}  // namespace
}  // namespace vorn
