// Media drivers that read the player again after a command, while the reading at connect still
// waits for its answer: that reading began before the command, so its answer shows the player as
// it was. One more reading must follow it, and once every answer is in, the states show the
// command's result.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "tests/drivers/support/http_rows.hpp"

namespace vorn::drivers_test {
namespace {

// The first request's answer, `before`, is held back until the row lets it go; once a request
// for `command` came, `status` requests get `after`; anything else gets `other`.
HttpDevice::Responder slow_first_reading(std::string status, DeviceReply before, DeviceReply after, std::string command,
                                         DeviceReply other) {
    auto count = std::make_shared<std::atomic<int>>(0);
    auto commanded = std::make_shared<std::atomic<bool>>(false);
    return [=](const DeviceRequest& req) {
        if (req.target == command) *commanded = true;
        if ((*count)++ == 0) return later(before);
        if (req.path == status) return *commanded ? after : before;
        return other;
    };
}

// The driver's poll and the held reading's time limit.
const HeldRelease kHeldAtConnect = {.after = 0, .timers = 2};

HeldRelease after_requests(std::size_t count) {
    HeldRelease release = kHeldAtConnect;
    release.after = count;
    return release;
}

DeviceReply xml(std::string body) { return text_reply(200, std::move(body), "text/xml"); }

const std::string kBoseStandby =
    R"(<?xml version="1.0" encoding="UTF-8" ?><nowPlaying deviceID="A81B6A536A98" source="STANDBY">)"
    R"(<ContentItem source="STANDBY" isPresetable="true" /></nowPlaying>)";
const std::string kBosePlaying =
    R"(<?xml version="1.0" encoding="UTF-8" ?><nowPlaying deviceID="A81B6A536A98" source="SPOTIFY">)"
    R"(<track>Song</track><playStatus>PLAY_STATE</playStatus></nowPlaying>)";
const std::string kBoseVolume =
    R"(<?xml version="1.0" encoding="UTF-8" ?><volume deviceID="A81B6A536A98"><targetvolume>32</targetvolume>)"
    R"(<actualvolume>32</actualvolume><muteenabled>false</muteenabled></volume>)";

std::string plex_sessions(const std::string& state) {
    return R"({"MediaContainer":{"size":1,"Metadata":[{"title":"Heat","type":"movie","Player":{"state":")" + state + R"("}}]}})";
}

const std::string kPlayer = "00:04:20:12:34:56";

// A media server whose player is off until a "power 1" comes; the first status is held back.
HttpDevice::Responder slow_first_slim_status() {
    auto count = std::make_shared<std::atomic<int>>(0);
    auto on = std::make_shared<std::atomic<bool>>(false);
    return [=](const DeviceRequest& req) {
        auto body = Json::parse(req.body, nullptr, false);
        Json command = body.is_discarded() ? Json::array() : body["params"][1];
        if (command == Json{"power", "1"}) *on = true;
        Json result = Json::object();
        if (!command.empty() && command[0] == "status") result = {{"power", *on ? 1 : 0}, {"mixer volume", 35}};
        auto reply = json_reply(Json{{"id", body.is_discarded() ? Json() : body.value("id", Json())}, {"method", "slim.request"}, {"result", result}}.dump());
        return (*count)++ == 0 ? later(reply) : reply;
    };
}

const std::string kYamaha = "/YamahaExtendedControl/v1/main";

TEST(MediaDriversReadAfterCommands, ACommandDuringASlowReadingReadsOnceMore) {
    const std::vector<HttpRow> rows = {
        {.name = "bose-soundtouch play", .driver = "bose-soundtouch",
         .device = slow_first_reading("/now_playing", xml(kBoseStandby), xml(kBosePlaying), "/key", xml(kBoseVolume)),
         .port_field = true, .at_connect = 1, .action = "play",
         .requests = {{"GET", "/now_playing"}, {"POST", "/key"}, {"POST", "/key"}, {"GET", "/volume"}, {"GET", "/now_playing"}, {"GET", "/volume"}},
         .states = {{"player.state", {}, "PLAY_STATE"}},
         .release = after_requests(2)},
        {.name = "plex play", .driver = "plex",
         .device = slow_first_reading("/status/sessions", json_reply(plex_sessions("paused")), json_reply(plex_sessions("playing")),
                                      "/player/playback/play", json_reply("{}")),
         .settings = {{"token", "Zq-plex-token"}, {"clientIdentifier", "living-room-tv"}},
         .port_field = true, .at_connect = 1, .action = "play",
         .requests = {{"GET", "/status/sessions"}, {"GET", "/player/playback/play"}, {"GET", "/status/sessions"}},
         .states = {{"session.playing", {}, true}},
         .release = after_requests(1)},
        {.name = "squeezebox turnOn", .driver = "squeezebox", .device = slow_first_slim_status(),
         .settings = {{"playerId", kPlayer}},
         .port_field = true, .at_connect = 1, .action = "turnOn",
         .requests = {{"POST", "/jsonrpc.js"}, {"POST", "/jsonrpc.js"}, {"POST", "/jsonrpc.js"}},
         .states = {{"player.on", {}, true}},
         .release = after_requests(1)},
        {.name = "yamaha turnOn", .driver = "yamaha",
         .device = slow_first_reading(kYamaha + "/getStatus", json_reply(R"({"response_code":0,"power":"standby","volume":80,"max_volume":161})"),
                                      json_reply(R"({"response_code":0,"power":"on","volume":80,"max_volume":161})"),
                                      kYamaha + "/setPower?power=on", json_reply(R"({"response_code":0})")),
         .at_connect = 1, .action = "turnOn",
         .requests = {{"GET", kYamaha + "/getStatus"}, {"GET", kYamaha + "/setPower?power=on"}, {"GET", kYamaha + "/getStatus"}},
         .states = {{"power.on", {}, true}},
         .release = after_requests(1)},
    };
    for (auto& row : rows) ASSERT_NO_FATAL_FAILURE(run_http_row(row));
}

}  // namespace
}  // namespace vorn::drivers_test
