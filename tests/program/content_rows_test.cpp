// Files uploaded to the real vornix as the admin page sends them, then read back from where the
// program serves them: a model big enough to be spooled and sent from disk in pieces, and a small
// image read whole. And bodies an upload must read as every other JSON route reads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/program/vornix_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::program_test {
namespace {

namespace http = boost::beast::http;

std::string base64(const std::string& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t group = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                              (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                              std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
        for (int shift = 18; shift >= 0; shift -= 6) out += digits[(group >> shift) & 63];
    }
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t group = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) group |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += digits[(group >> 18) & 63];
        out += digits[(group >> 12) & 63];
        out += rest == 2 ? digits[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Bytes of every value, in an order that shows a piece sent twice or out of place.
std::string file_bytes(std::size_t size, std::uint64_t seed) {
    std::string out(size, '\0');
    std::uint64_t state = seed | 1;
    for (char& c : out) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state >> 32);
    }
    return out;
}

TEST(ProgramContent, UploadedFilesAreServedBackWhole) {
    struct Row {
        std::string route;
        std::string filename;
        std::size_t size;  // not a multiple of three: the base64 ends with padding
        std::string url;
    };
    const Row rows[] = {
        {"/api/glb-upload", "Big House", 5 * 1024 * 1024 + 1, "/models/Big House.glb"},
        {"/api/image-upload", "floor.png", 200 * 1024 + 2, "/images/floor.png"},
    };
    test::TempDir folder("vorn-program-content-");
    VornixProcess program(VORNIX_PROGRAM, folder.path(), {});
    Api api(program.port());
    ASSERT_TRUE(api.sign_in()) << program.output_tail();
    std::uint64_t seed = 1;
    for (auto& row : rows) {
        SCOPED_TRACE(row.url);
        std::string bytes = file_bytes(row.size, seed++);
        Json body = {{"filename", row.filename}, {"dataBase64", base64(bytes)}};
        auto stored = api.call(http::verb::post, row.route, body.dump());
        ASSERT_EQ(stored.status, 200u) << stored.body << "\n" << program.output_tail();
        EXPECT_EQ(stored.body, Json({{"ok", true}, {"url", row.url}}).dump());
        std::string target = row.url;
        for (std::size_t at; (at = target.find(' ')) != std::string::npos;) target.replace(at, 1, "%20");
        auto served = api.call(http::verb::get, target);
        EXPECT_EQ(served.status, 200u);
        EXPECT_EQ(served.body.size(), bytes.size());
        EXPECT_TRUE(served.body == bytes) << "the file read back differs from the one uploaded";
    }
    EXPECT_TRUE(program.alive()) << "vornix " << program.exit_text() << "\n" << program.output_tail();
}

// The upload reads its spooled body with a reader of its own kind; through the program it still
// takes and refuses what the bindings route does.
TEST(ProgramContent, UploadsReadJsonAsTheOtherRoutesDo) {
    std::string members = R"({"filename": "a")";
    for (int i = 1; i < 20'000; ++i) members += ",\"k" + std::to_string(i) + "\":0";
    members += "}";
    struct Row {
        std::string what;
        std::string body;
        bool json;
    };
    const Row rows[] = {
        {"nested 40 deep", R"({"x": )" + std::string(39, '[') + std::string(39, ']') + "}", false},
        {"20,000 members", members, false},
        {"1e999999", R"({"x": 1e999999})", false},
        {"1e-9999999999", R"({"x": 1e-9999999999})", true},
        {"a byte-order mark", "\xEF\xBB\xBF{\"filename\": \"a\"}", true},
        {"a plain object", R"({"filename": "a"})", true},
    };
    test::TempDir folder("vorn-program-content-");
    VornixProcess program(VORNIX_PROGRAM, folder.path(), {});
    Api api(program.port());
    ASSERT_TRUE(api.sign_in()) << program.output_tail();
    auto refused_as_json = [](const ApiReply& r) {
        return r.status == 400 && r.body.starts_with("Failed to parse the request body as JSON");
    };
    for (auto& row : rows) {
        auto upload = api.call(http::verb::post, "/api/image-upload", row.body);
        auto bindings = api.call(http::verb::put, "/api/bindings", row.body);
        EXPECT_EQ(!refused_as_json(upload), row.json) << row.what << ": the upload answered " << upload.status << " "
                                                      << upload.body.substr(0, 200);
        EXPECT_EQ(!refused_as_json(bindings), row.json) << row.what << ": the bindings answered " << bindings.status
                                                        << " " << bindings.body.substr(0, 200);
    }
    EXPECT_TRUE(program.alive()) << "vornix " << program.exit_text() << "\n" << program.output_tail();
}

}  // namespace
}  // namespace vorn::program_test
