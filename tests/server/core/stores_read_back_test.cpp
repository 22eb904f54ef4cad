// Whatever a route or a "/ws" request accepts and keeps, its store reads back at the next start: the
// deepest value each one takes and the widest (twice, where the route merges), then a restart.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "common/store_file.hpp"
#include "server/main/instances.hpp"
#include "tests/server/core/whole_server.hpp"
#include "tests/server/main/instances_fixture.hpp"
#include "tests/server/push/push_service_stand_in.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test::WholeServer;
using verb = boost::beast::http::verb;

// `levels` arrays around a number.
Json nested(int levels) {
    Json value = 0;
    for (int i = 0; i < levels; ++i) value = Json::array({std::move(value)});
    return value;
}

// An object with as many members as one request's object may have.
Json widest(const std::string& prefix) {
    Json value = Json::object();
    for (int i = 0; i < 10'000; ++i) value[prefix + std::to_string(i)] = i;
    return value;
}

bool accepted(const Reply& r) { return r.status == 200; }

// Sends one "/ws" request from a page that said hello for its device; true when it was answered ok.
// A text the socket can't take is dropped unanswered: a second request's answer shows it was.
bool ws_accepts(WholeServer& server, Json request) {
    test::WsClient ws(server.port(), "/ws", server.cookie());
    auto answer = [&](const std::string& id) {
        for (;;) {
            Json message = Json::parse(ws.read());
            if (message.value("type", "") == "result" && message.value("requestId", "") != "") {
                if (message["requestId"] == id) return message;
                if (message["requestId"] == "after") return Json();
            }
        }
    };
    ws.send(Json{{"type", "commHello"}, {"deviceId", "device-ann"}, {"requestId", "hello"}}.dump());
    answer("hello");
    request["requestId"] = "kept";
    ws.send(request.dump());
    ws.send(Json{{"type", "commGetVapidKey"}, {"requestId", "after"}}.dump());
    Json reply = answer("kept");
    return reply.is_object() && reply.value("ok", false);
}

struct StoreRow {
    std::string file;
    std::function<void(WholeServer&)> prepare;
    // Sends a request that keeps `value` in the store; true when it was accepted.
    std::function<bool(WholeServer&, const Json& value)> keep_deep, keep_wide;
    // What the running server holds of the store.
    std::function<Json(WholeServer&)> show;
};

std::vector<StoreRow> store_rows() {
    test::Subscriber subscriber;
    Json keys = subscriber.keys();
    auto lamp = [](const std::string& id, Json settings) {
        return Json{{"id", id}, {"driver", "lamp"}, {"connection", {{"transport", "http"}}}, {"settings", settings}};
    };
    auto list = [](const std::string& route) { return [route](WholeServer& s) { return s.get_json(route); }; };
    auto macro = [](WholeServer& s, const Json& value) {
        return accepted(s.call(verb::post, "/api/macros", Json{{"name", "m"}, {"steps", Json::array({value})}}));
    };
    auto automation = [](WholeServer& s, const Json& value) {
        return accepted(s.call(verb::post, "/api/automations",
                               Json{{"name", "a"}, {"trigger", {{"type", "manual"}}}, {"action", value}}));
    };
    auto camera = [](WholeServer& s, const Json& value) {
        return accepted(s.call(verb::post, "/api/cameras", Json{{"name", value}, {"rtspUrl", "rtsp://cam/1"}}));
    };
    auto binding = [](WholeServer& s, const Json& value) {
        Json doc = {{"light", Json::array({Json{{"id", "b1"}, {"name", "Hall"}, {"fixedArgs", {{"v", value}}}}})}};
        return accepted(s.call(verb::put, "/api/bindings", doc));
    };
    auto subscription = [keys](WholeServer& s, const Json& value) {
        Json with = keys;
        with["extra"] = value;
        return ws_accepts(s, Json{{"type", "commPushSubscribe"},
                                  {"deviceId", "device-ann"},
                                  {"endpoint", "https://8.8.8.8/push/ann"},
                                  {"keys", with}});
    };
    return {
        {"config.json",
         [lamp](WholeServer& s) {
             ASSERT_EQ(s.call(verb::post, "/api/instances", lamp("wide-lamp", {})).status, 200u);
             ASSERT_EQ(s.call(verb::post, "/api/instances/wide-lamp/stop").status, 200u);
         },
         [lamp](WholeServer& s, const Json& value) {
             return accepted(s.call(verb::post, "/api/instances", lamp("deep-lamp", {{"v", value}})));
         },
         // Each edit merges its settings into the stored ones.
         [](WholeServer& s, const Json& value) {
             return accepted(s.call(verb::put, "/api/instances/wide-lamp", Json{{"settings", value}}));
         },
         // What is saved; whether it runs is not.
         [](WholeServer& s) {
             Json saved = Json::array();
             for (std::string id : {"deep-lamp", "wide-lamp"}) {
                 Json config = s.get_json("/api/instances/" + id + "/config");
                 saved.push_back(Json{{"connection", config["connection"]}, {"settings", config["settings"]}});
             }
             return saved;
         }},
        {"macros.json", nullptr, macro, macro, list("/api/macros")},
        {"automations.json", nullptr, automation, automation, list("/api/automations")},
        {"cameras.json", nullptr, camera, camera, list("/api/cameras")},
        {"bindings.json", nullptr, binding, binding, list("/api/bindings")},
        // A subscription's keys are capped at 1 KiB, so the widest object is refused at the route
        // (the file holds at most 1,000 such entries, well within what its reader takes).
        {"push_subscriptions.json", nullptr, subscription,
         [subscription](WholeServer& s, const Json& value) { return !subscription(s, value); },
         [](WholeServer& s) {
             std::lock_guard lock(s.push->push_lock);
             return load_push_subscriptions(*s.push);
         }},
    };
}

class StoresReadBack : public ::testing::Test {
protected:
    test::TempDir temp{"vorn-read-back-"};
    fs::path folder = temp.path();
    test::EnvOverride env = test::whole_server_environment(folder);

    void SetUp() override {
        fs::copy(test::instance_fixtures() / "drivers", folder / "drivers", fs::copy_options::recursive);
    }
};

TEST_F(StoresReadBack, EveryStoreReadsBackTheDeepestAndWidestValueItsRouteTook) {
    auto rows = store_rows();
    std::map<std::string, Json> held;
    {
        WholeServer server(folder);
        ASSERT_TRUE(server.push);
        for (auto& row : rows) {
            if (row.prepare) row.prepare(server);
            int deepest = 64;
            while (deepest > 0 && !row.keep_deep(server, nested(deepest))) --deepest;
            EXPECT_GE(deepest, 16) << row.file << ": too shallow for a real page";
            EXPECT_TRUE(row.keep_wide(server, widest("a"))) << row.file;
            EXPECT_TRUE(row.keep_wide(server, widest("b"))) << row.file;
            held[row.file] = row.show(server);
        }
    }
    WholeServer restarted(folder);
    for (auto& row : rows) EXPECT_EQ(row.show(restarted), held[row.file]) << row.file;
    for (auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find(".bad-"), std::string::npos) << entry.path() << " was set aside";
}

}  // namespace
}  // namespace vorn
