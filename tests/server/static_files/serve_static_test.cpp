// Static files over a real server on loopback, from a disk folder made here and from the built-in tree.
#include <gtest/gtest.h>

#include <fstream>

#include "server/http/router.hpp"
#include "server/static_files/serve_static.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using field = boost::beast::http::field;
using verb = boost::beast::http::verb;

// Case doesn't matter, but the extension must match whole: "pngx" and "PN" fall back to the
// general binary type. Just the last part of a path counts, so "dir.js/file" has no extension, and
// neither has ".js", where the dot begins the name.
TEST(ContentTypes, ByExtensionInAnyCase) {
    const std::pair<std::string, std::string> cases[] = {
        {"a.js", "application/javascript; charset=utf-8"}, {"a.css", "text/css; charset=utf-8"},
        {"x/a.html", "text/html; charset=utf-8"},           {"a.json", "application/json"},
        {"a.png", "image/png"},                             {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},                           {"a.gif", "image/gif"},
        {"a.webp", "image/webp"},                           {"a.svg", "image/svg+xml"},
        {"a.ico", "image/x-icon"},                          {"a.gltf", "model/gltf+json"},
        {"a.glb", "model/gltf-binary"},                     {"client.webmanifest", "application/manifest+json"},
        {"a.JS", "application/javascript; charset=utf-8"},  {"a.Png", "image/png"},
        {"Photo.WebP", "image/webp"},                       {"M.GLB", "model/gltf-binary"},
        {"a.pngx", "application/octet-stream"},             {"a.PN", "application/octet-stream"},
        {".js", "application/octet-stream"},                {"js", "application/octet-stream"},
        {"a.tar.gz", "application/octet-stream"},           {"dir.js/file", "application/octet-stream"},
    };
    for (auto& [path, type] : cases) EXPECT_EQ(pick_content_type(path), type) << path;
}

TEST(PercentDecodePath, RefusesBadEscapesAndBadUtf8) {
    // Hex digits are taken in either case, and "+" stays a plus sign, since it stands for a blank
    // in form data but not in a path.
    EXPECT_EQ(percent_decode_path("/caf%C3%a9+x"), "/café+x");
    // The first three are cut short or not hexadecimal. The last two decode to bytes that aren't
    // UTF-8: FF never occurs in it, and C3 needs a second byte after it.
    for (std::string bad : {"/a%2", "/a%", "/a%zz", "/%FF", "/%C3"}) EXPECT_FALSE(percent_decode_path(bad)) << bad;
}

// Writes a small tree of files, starts the runtime, and lets each test choose the folders with
// `serve` before it sends requests. `runtime` is declared before `server` because the server works
// on it and has to be destroyed first.
class StaticServer : public ::testing::Test {
protected:
    test::TempDir temp{"vorn-static-"};
    fs::path root = temp.path();
    AsyncRuntime runtime{2, 2};
    std::unique_ptr<test::LoopbackServer> server;

    void SetUp() override {
        put("public/live.html", "<p>live</p>");
        put("public/admin.html", "<p>admin</p>");
        put("public/app.js", "export {}");
        put("public/style.CSS", "p{}");
        put("public/café.html", "café");
        put("public/.hidden", "dot");
        put("public/sub/x.png", "png");
        // Large enough to give a length that is easy to recognise in the HEAD check, where no body
        // arrives.
        put("models/m.glb", std::string(3000, 'g'));
        put("images/i.webp", "webp");
        put("images/Photo.WebP", "photo");
        put("models/BIG.GLB", "big");
        runtime.start();
    }
    // Ends the server while the runtime it was given still exists.
    void TearDown() override { server.reset(); }
    // Writing to an existing name replaces its contents, which tests use to change a file while
    // the server is running.
    void put(const std::string& relative, const std::string& text) {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative, std::ios::binary) << text;
    }
    // The router gets no routes, only the fallback, so each request reaches the static handler.
    // The folders are moved into a shared constant object that the handler can keep after this
    // function returns, and the handler is given the runtime's blocking pool.
    void serve(UiFolders folders) {
        auto router = std::make_shared<http::Router>();
        router->set_fallback(serve_static(std::make_shared<const UiFolders>(std::move(folders)), runtime.blocking_pool()));
        server = std::make_unique<test::LoopbackServer>(runtime, router);
    }
    // The order matters: public, models, images. The second and third are reached under /models/
    // and /images/, the first directly under the root.
    UiFolders disk() { return {DiskFolder{root / "public"}, DiskFolder{root / "models"}, DiskFolder{root / "images"}}; }
};

TEST_F(StaticServer, AnswersFromDiskFolders) {
    serve(disk());
    // An empty `type` means that no Content-Type header is expected: reading a missing field gives
    // an empty string.
    struct Case {
        verb method;
        std::string target;
        unsigned status;
        std::string body;
        std::string type;   // "" for none
        bool no_cache = false;
    };
    const std::string html = "text/html; charset=utf-8";
    // The page names /client and /admin stand for live.html and admin.html, but not with a slash
    // at the end. Unknown /api/ targets get a 404 with a text type, while the escaped "/%61pi/x"
    // gets the plain one. Dot segments are refused even where they would stay inside the folder,
    // as in "/sub/../live.html", and escaping them changes nothing. A doubled slash passes at the
    // start of a target but not after /models/. Pages, scripts and styles carry `no-cache`; images
    // and models don't.
    const Case cases[] = {
        {verb::get, "/client", 200, "<p>live</p>", html, true},
        {verb::get, "/admin", 200, "<p>admin</p>", html, true},
        {verb::get, "//admin.html", 200, "<p>admin</p>", html, true},
        {verb::get, "/admin/", 404, "Not found", ""},
        {verb::get, "/client/", 404, "Not found", ""},
        {verb::get, "/app.js?v=2", 200, "export {}", "application/javascript; charset=utf-8", true},
        {verb::get, "/style.CSS", 200, "p{}", "text/css; charset=utf-8", true},
        {verb::get, "/caf%C3%A9.html", 200, "café", html, true},
        {verb::get, "/.hidden", 200, "dot", "application/octet-stream"},
        {verb::get, "/sub/x.png", 200, "png", "image/png"},
        {verb::get, "/models/m.glb", 200, std::string(3000, 'g'), "model/gltf-binary"},
        {verb::get, "/images/i.webp", 200, "webp", "image/webp"},
        {verb::get, "/images/Photo.WebP", 200, "photo", "image/webp"},
        {verb::get, "/models/BIG.GLB", 200, "big", "model/gltf-binary"},
        {verb::get, "/api/nothing", 404, "Not found", "text/plain; charset=utf-8"},
        {verb::post, "/api/nothing", 404, "Not found", "text/plain; charset=utf-8"},
        {verb::get, "/%61pi/x", 404, "Not found", ""},
        {verb::post, "/live.html", 404, "Not found", ""},
        {verb::get, "/a%2", 400, "Bad path", ""},
        {verb::get, "/a%zz", 400, "Bad path", ""},
        {verb::get, "/%FF", 400, "Bad path", ""},
        {verb::get, "/../admin.json", 403, "Forbidden", ""},
        {verb::get, "/%2E%2E/admin.json", 403, "Forbidden", ""},
        {verb::get, "/models/..%5Cx", 403, "Forbidden", ""},  // a backslash separates too
        {verb::get, "/models//x", 403, "Forbidden", ""},
        {verb::get, "/models/C:x", 403, "Forbidden", ""},
        {verb::get, "/sub/../live.html", 403, "Forbidden", ""},
        {verb::get, "/./live.html", 403, "Forbidden", ""},
        {verb::get, "/models/", 404, "Not found", ""},
        {verb::get, "/sub", 404, "Not found", ""},
        {verb::get, "/missing.html", 404, "Not found", ""},
    };
    for (auto& c : cases) {
        test::Reply r = test::request(server->port(), c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        EXPECT_EQ(std::string(r.headers[field::content_type]), c.type) << c.target;
        // The count shows that the header is absent where it isn't expected, and sent once where
        // it is.
        EXPECT_EQ(r.headers.count(field::cache_control), c.no_cache ? 1u : 0u) << c.target;
        if (c.no_cache) {
            EXPECT_EQ(r.headers[field::cache_control], "no-cache");
        }
    }
    for (std::string target : {"/", "/?x=1"}) {
        test::Reply r = test::get(server->port(), target);
        EXPECT_EQ(r.status, 302u);
        // The location is relative, so a browser resolves it against the address it asked for. The
        // query of "/?x=1" isn't carried over.
        EXPECT_EQ(r.headers[field::location], "client");
        EXPECT_EQ(r.body, "");
    }
    // HEAD must give the headers of the matching GET, with the file's full length, and no body.
    test::Reply head = test::request(server->port(), verb::head, "/models/m.glb");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.headers[field::content_length], "3000");
    EXPECT_EQ(head.headers[field::content_type], "model/gltf-binary");
    EXPECT_EQ(head.body, "");

    // Files changed on disk are served at once.
    put("public/live.html", "<p>new</p>");
    EXPECT_EQ(test::get(server->port(), "/client").body, "<p>new</p>");
}

// Models and images may be uploaded by anyone signed in: they are never sniffed into another type,
// and an image opened on its own (an SVG may hold script) runs nothing in the site's origin.
TEST_F(StaticServer, UploadedKindsOfFilesCarryProtectiveHeaders) {
    put("images/plan.svg", "<svg onload=\"alert(1)\"/>");
    serve(disk());
    struct Case {
        std::string target;
        std::string nosniff;
        std::string policy;
    };
    // Models get `nosniff` alone, images get the sandbox policy too, and files of the public
    // folder get neither. An empty string means the header is missing.
    const Case cases[] = {
        {"/models/m.glb", "nosniff", ""},
        {"/images/i.webp", "nosniff", "sandbox"},
        {"/images/plan.svg", "nosniff", "sandbox"},
        {"/app.js", "", ""},
        {"/client", "", ""},
    };
    for (auto& c : cases) {
        // The headers must not depend on the method, so HEAD is checked along with GET.
        for (verb method : {verb::get, verb::head}) {
            test::Reply r = test::request(server->port(), method, c.target);
            EXPECT_EQ(r.status, 200u) << c.target;
            EXPECT_EQ(std::string(r.headers["X-Content-Type-Options"]), c.nosniff) << c.target;
            EXPECT_EQ(std::string(r.headers["Content-Security-Policy"]), c.policy) << c.target;
        }
    }
}

// A disk folder replaces the built-in tree whole: no falling back file by file.
TEST_F(StaticServer, AnOverrideFolderReplacesTheBuiltInTree) {
    // With live.html gone from disk, a 200 for /client could come only from the built-in tree, so
    // the 404 below shows that the tree isn't consulted.
    fs::remove(root / "public/live.html");
    UiFolders folders = disk();
    // The folders are chosen one by one: models come from the built-in tree here while public and
    // images stay on disk.
    folders.models = EmbeddedFolder{&EMBEDDED_MODELS, "models"};
    serve(folders);
    EXPECT_EQ(test::get(server->port(), "/client").status, 404u);
    EXPECT_EQ(test::get(server->port(), "/admin").status, 200u);
    EXPECT_EQ(test::get(server->port(), "/models/m.glb").status, 404u);  // only on disk, and disk isn't used
}

TEST_F(StaticServer, ServesTheBuiltInTree) {
    serve({EmbeddedFolder{&EMBEDDED_PUBLIC, "public"}, EmbeddedFolder{&EMBEDDED_MODELS, "models"},
           EmbeddedFolder{&EMBEDDED_IMAGES, "images"}});
    EXPECT_EQ(test::get(server->port(), "/").status, 302u);
    // Escaped dot segments are refused for the built-in tree as well, even though no disk path is
    // involved.
    EXPECT_EQ(test::get(server->port(), "/%2E%2E/admin.json").status, 403u);
    EXPECT_EQ(test::get(server->port(), "/api/x").status, 404u);
    // Whatever the tree holds at its top is served with its type.
    for (std::size_t i = 0; i < EMBEDDED_PUBLIC.entry_count; ++i) {
        const EmbeddedEntry& e = EMBEDDED_PUBLIC.entries[i];
        // A folder entry has no contents to compare, and the loop doesn't go down into it.
        if (!e.is_file()) continue;
        test::Reply r = test::get(server->port(), "/" + std::string(e.path));
        EXPECT_EQ(r.status, 200u) << e.path;
        EXPECT_EQ(r.body, e.contents());
        // The expected type comes from the same function tested above, so this checks that the
        // handler uses it, not that the table is right.
        EXPECT_EQ(r.headers[field::content_type], pick_content_type(e.path));
    }
}

// The pages' outside libraries come from their own tree behind any public folder, so a disk
// folder (the checkout's public/ when run from the source tree) still reaches them; a file of the
// public folder of the same name wins.
TEST_F(StaticServer, PageLibrariesAreServedBehindAnyPublicFolder) {
    serve(disk());
    test::Reply three = test::get(server->port(), "/vendor/three/build/three.module.js");
    EXPECT_EQ(three.status, 200u);
    EXPECT_EQ(three.headers[field::content_type], "application/javascript; charset=utf-8");
    // Ties the test to revision 160 of the library: updating the embedded copy means changing this
    // text too.
    EXPECT_NE(three.body.find("REVISION = '160'"), std::string::npos);
    for (const char* target : {"/vendor/three/examples/jsm/loaders/GLTFLoader.js",
                               "/vendor/three/examples/jsm/utils/BufferGeometryUtils.js",
                               "/vendor/three/examples/jsm/controls/OrbitControls.js", "/qwebchannel.js"})
        EXPECT_EQ(test::get(server->port(), target).status, 200u) << target;
    // The libraries stand in for missing files of the public folder alone, so the same name under
    // /models/ finds nothing.
    EXPECT_EQ(test::get(server->port(), "/models/qwebchannel.js").status, 404u);  // only behind the web client
    // Written while the server is running: the library was served from its own tree a moment ago,
    // and the next request already gets the disk file.
    put("public/qwebchannel.js", "// own copy");
    EXPECT_EQ(test::get(server->port(), "/qwebchannel.js").body, "// own copy");
}

}  // namespace
}  // namespace vorn
