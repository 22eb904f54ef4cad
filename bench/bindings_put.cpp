// PUT "/api/bindings" round trip with a 1 MiB document through the whole router (signed in, one
// "/ws" page listening, so every save is also announced), and the parts of it measured apart:
// the guarded parse, the normalisation, the file write and the GET that reads it back.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "common/json_parse.hpp"
#include "server/comm/comm_state.hpp"
#include "server/content/bindings_store.hpp"
#include "server/main/app_state.hpp"
#include "server/main/build_router.hpp"
#include "tests/support/loopback_server.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using Clock = std::chrono::steady_clock;
namespace bhttp = boost::beast::http;

namespace {

// Used for the in-process loop, for the PUT and GET loop, and as the number of announcements the
// reader thread waits for. The last two must stay equal, since the reader leaves its loop only at
// this count or on an exception.
constexpr int ROUNDS = 40;
constexpr std::size_t DOCUMENT_BYTES = 1 << 20;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the values by copy, so sorting leaves the caller's order alone. The index is p times the
// last index, rounded to the nearest: with 40 values, p 0.5 gives 19.5 + 0.5 = 20, the 21st
// smallest, and p 0.99 gives 39.11, cut to 39, the largest.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

// A dashboard as a busy installation has it: bindings in every category, models with bound meshes
// and pages full of widgets, grown until its text is 1 MiB.
Json big_document() {
    Json doc = {{"customCategories", Json::array({{{"id", "garden"}, {"label", "Garden"}, {"icon", "G"}}})},
                {"glbs", Json::array()}, {"pages", Json::array()}};
    // "garden" has to match the id in customCategories above, so that a sixth of the bindings fall
    // in a category the document defines itself.
    const char* categories[] = {"light", "switch", "security", "media", "generic", "garden"};
    // The text is measured only when i is a multiple of 100, because dump() serialises everything
    // built so far. The document therefore ends with a multiple of 100 bindings and may run
    // somewhat past DOCUMENT_BYTES.
    for (int i = 0; i % 100 != 0 || doc.dump().size() < DOCUMENT_BYTES; ++i) {
        std::string n = std::to_string(i);
        const char* category = categories[i % 6];
        // The category's key does not exist at its first use: operator[] creates it as null and
        // push_back turns that into an array.
        doc[category].push_back({{"id", "b" + n}, {"name", "Device " + n},
                                 {"onFn", {{"kind", "action"}, {"instanceId", "dev" + n}, {"actionId", "on"}}},
                                 {"offFn", {{"kind", "action"}, {"instanceId", "dev" + n}, {"actionId", "off"}}},
                                 {"onState", {{"instanceId", "dev" + n}, {"stateId", "power"}}},
                                 {"fixedArgs", {{"zone", i % 4}}}});
        // One model and one page for every 50 bindings, at i = 0, 50, 100 and so on. Their meshes
        // and widgets all name the binding just added, and the page names the model by "m" + n, so
        // each reference has a target in the document.
        if (i % 50 == 0) {
            Json meshes = Json::object();
            for (int m = 0; m < 20; ++m)
                meshes["Mesh_" + std::to_string(m)] = {{"cat", category}, {"id", "b" + n}, {"animType", "roller"}, {"axis", "y"}, {"dir", -1}};
            doc["glbs"].push_back({{"id", "m" + n}, {"name", "House " + n}, {"url", "/models/sample-house.glb"}, {"meshBindings", meshes}});
            Json widgets = Json::array();
            // Widgets fill rows of 12 columns: w = 29 lands at x 5, y 2. Each is 2 wide but starts
            // one column after the last, so neighbours overlap and z gives them distinct layers.
            for (int w = 0; w < 30; ++w)
                widgets.push_back({{"type", "slot"}, {"cat", category}, {"slotId", "b" + n}, {"x", w % 12}, {"y", w / 12}, {"w", 2}, {"h", 1}, {"z", w}});
            doc["pages"].push_back({{"id", "p" + n}, {"name", "Floor " + n}, {"background", {{"type", "3d"}, {"glbId", "m" + n}}}, {"widgets", widgets}});
        }
    }
    return doc;
}

}  // namespace

int main() {
    std::random_device rd;
    fs::path folder = fs::temp_directory_path() / ("vorn-bench-bindings-" + std::to_string(rd()));
    // The folder must exist before anything is saved in it. The environment is set next, ahead of
    // runtime.start(), because setenv must not run while other threads may be reading the
    // environment.
    fs::create_directories(folder);
    ::setenv("VORN_ADMIN_FILE", (folder / "admin.json").c_str(), 1);
    ::setenv("VORN_BINDINGS", (folder / "bindings.json").c_str(), 1);
    ::setenv("ADMIN_USER", "admin", 1);
    ::setenv("ADMIN_PASSWORD", "bench-password-1", 1);

    // Serialised once, so the parse below and every PUT work on the same bytes and building the
    // text is in none of the figures.
    std::string body = big_document().dump();
    std::printf("document: %.2f MiB of JSON\n", static_cast<double>(body.size()) / (1 << 20));

    // The parts, in this process.
    std::vector<double> parse, normalise, save;
    for (int i = 0; i < ROUNDS; ++i) {
        // Each time point ends one stage and starts the next, so the four of them give three
        // adjoining spans with nothing uncounted in between.
        auto t0 = Clock::now();
        // std::get throws if the result holds the other alternative, so a document that the guard
        // refuses stops the benchmark instead of giving a figure.
        Json parsed = std::get<Json>(parse_json_guarded(body));
        auto t1 = Clock::now();
        BindingsDoc doc = normalize_bindings_doc(parsed);
        auto t2 = Clock::now();
        (void)save_bindings(doc);
        auto t3 = Clock::now();
        parse.push_back(ms(t1 - t0));
        normalise.push_back(ms(t2 - t1));
        save.push_back(ms(t3 - t2));
    }
    std::printf("guarded parse: p50 %.2f ms; normalisation: p50 %.2f ms; pretty write through the store writer: p50 %.2f ms\n",
                percentile(parse, 0.5), percentile(normalise, 0.5), percentile(save, 0.5));

    AsyncRuntime runtime;
    LiveHub live = live_hub_new();
    auto events = std::make_shared<AutomationEventQueue>();
    auto instances = std::make_shared<Instances>(
        Instances::Setup{folder / "config.json", DiskFolder{folder / "drivers"}, live, events}, runtime.blocking_pool());
    // AppState is filled by position, so this list has to follow the order of its members.
    auto state = std::shared_ptr<AppState>(
        new AppState{runtime, Clock::now(), live, instances, nullptr, events, nullptr, comm_state_load(nullptr)});
    runtime.start();
    {
        // The block around the server makes its destructor, and that of the page, run before
        // runtime.stop() below.
        test::LoopbackServer server(runtime, build_router(state));
        test::Reply login = test::request(server.port(), bhttp::verb::post, "/api/login",
                                          Json{{"username", "admin"}, {"password", "bench-password-1"}}.dump());
        auto set_cookie = login.headers[bhttp::field::set_cookie];
        // Keeps only the name=value pair: "a=b; Path=/" becomes "a=b". Without a semicolon find
        // returns npos and substr takes the whole header.
        std::string cookie(set_cookie.substr(0, set_cookie.find(';')));
        std::vector<std::pair<std::string, std::string>> headers = {{"Cookie", cookie}, {"Content-Type", "application/json"}};

        // One page listening: every save is also serialised and sent to it.
        std::atomic<int> announced{0};
        // Connected before the first PUT, because the reader expects one announcement for each
        // round, the first included.
        test::WsClient page(server.port(), "/ws", cookie);
        // Other messages on the socket are read and not counted. The catch is needed because an
        // exception leaving a thread's function ends the whole program; here it only ends the
        // counting, and the total so far is printed.
        std::thread reader([&] {
            try {
                while (announced.load() < ROUNDS)
                    if (page.read(std::chrono::seconds(30)).find("\"type\":\"bindings\"") != std::string::npos) ++announced;
            } catch (const std::exception&) {
            }
        });

        std::vector<double> puts, gets;
        for (int i = 0; i < ROUNDS; ++i) {
            // The span covers the whole request call, connecting included, and is stored before
            // the status is looked at.
            auto t0 = Clock::now();
            test::Reply r = test::request(server.port(), bhttp::verb::put, "/api/bindings", body, headers);
            puts.push_back(ms(Clock::now() - t0));
            if (r.status != 200) {
                std::printf("PUT failed: %u %s\n", r.status, r.body.c_str());
                break;
            }
            // Follows the PUT of the same round, so each GET reads the document back right after a
            // save.
            t0 = Clock::now();
            test::Reply g = test::request(server.port(), bhttp::verb::get, "/api/bindings", {}, headers);
            gets.push_back(ms(Clock::now() - t0));
        }
        // Joined before the figures are printed, so the count is final, and before the page goes
        // out of scope, since the thread reads from it by reference.
        reader.join();
        std::printf("PUT /api/bindings round trip (%d rounds, a fresh connection each): p50 %.2f ms, p99 %.2f ms\n",
                    ROUNDS, percentile(puts, 0.5), percentile(puts, 0.99));
        std::printf("GET /api/bindings round trip: p50 %.2f ms, p99 %.2f ms; live messages seen by the page: %d\n",
                    percentile(gets, 0.5), percentile(gets, 0.99), announced.load());
    }
    runtime.stop();
    // Last, when the server is gone and the runtime has stopped.
    fs::remove_all(folder);
    return 0;
}
