// Media player and media server drivers over HTTP against loopback servers playing each device:
// readings at connect and on the period, the requests of each command (XML key presses, token
// headers, numbered JSON-RPC requests, volumes on the receiver's scale), and devices that refuse,
// answer HTML, or say nothing.
#include <gtest/gtest.h>

#include "tests/drivers/support/http_conversation.hpp"

namespace vorn::drivers_test {
namespace {

using Row = ConversationRow;

// The fixture holds no state of its own: a test gets its data from the Row parameter. The Bose,
// Plex, Squeezebox and Yamaha tables are instantiated against it separately, so a failing test is
// named by table prefix and row, for example
// BoseSoundTouch/MediaHttpDrivers.Converse/SoundTouchPressesAndReleasesKeys.
class MediaHttpDrivers : public ::testing::TestWithParam<Row> {};

// One body serves every row. A new case is a new row in a table, and a change to play_row touches
// the four devices at once.
TEST_P(MediaHttpDrivers, Converse) { play_row(GetParam()); }

// ---- bose-soundtouch

const PollRequest kBosePoll{"GET", "/now_playing"};

// The source is SPOTIFY and playStatus is PLAY_STATE, and the rows expect PLAY_STATE as
// player.state. A driver that took the source whenever it is there would fail on this reply.
const std::string kBosePlaying =
    R"(<?xml version="1.0" encoding="UTF-8" ?><nowPlaying deviceID="A81B6A536A98" source="SPOTIFY">)"
    R"(<ContentItem source="SPOTIFY" type="uri" location="spotify:track:x" isPresetable="true"><itemName>Song</itemName></ContentItem>)"
    R"(<track>Song</track><artist>Band</artist><playStatus>PLAY_STATE</playStatus></nowPlaying>)";
// ContentItem closes itself here and repeats the source, so the parser has to cope with an element
// without children.
const std::string kBoseStandby =
    R"(<?xml version="1.0" encoding="UTF-8" ?><nowPlaying deviceID="A81B6A536A98" source="STANDBY">)"
    R"(<ContentItem source="STANDBY" isPresetable="true" /></nowPlaying>)";

// Builds the reply to GET /volume. Target and actual volume get the same number, so these replies
// do not show which of the two is read; the row with a lone empty actualvolume element expects no
// volume state at all.
std::string bose_volume(int volume) {
    return R"(<?xml version="1.0" encoding="UTF-8" ?><volume deviceID="A81B6A536A98"><targetvolume>)" +
           std::to_string(volume) + "</targetvolume><actualvolume>" + std::to_string(volume) +
           "</actualvolume><muteenabled>false</muteenabled></volume>";
}

// Gives the body expected for one half of a key press. With "press" and "POWER" it is <key
// state="press" sender="Zirod">POWER</key>; the sender is fixed, so a change of that name in the
// driver must be made here too.
std::string bose_key(const std::string& state, const std::string& key) {
    return "<key state=\"" + state + "\" sender=\"Zirod\">" + key + "</key>";
}

// Lists what one successful key command sends: the key goes down, comes up, and then both readings
// are taken again. The refused PAUSE below expects the press alone, so this helper does not fit
// commands that fail.
std::vector<Expected> bose_press(const std::string& key) {
    return {{"POST", "/key", bose_key("press", key)}, {"POST", "/key", bose_key("release", key)},
            {"GET", "/now_playing"}, {"GET", "/volume"}};
}

// Stands for a speaker that accepts everything. Steps that follow in a row name only the answers
// that change: the setVolume step replaces GET /volume, while POST /volume still gets the empty
// reply from here.
const std::vector<Answer> kBoseSpeaker = {{"GET", "/now_playing", DeviceReply::xml(kBosePlaying)},
                                          {"GET", "/volume", DeviceReply::xml(bose_volume(32))},
                                          {"POST", "/key", DeviceReply::text("")},
                                          {"POST", "/volume", DeviceReply::text("")}};

// Numbers outside the range are pulled to its end: preset 9 becomes PRESET_6 and volume 250 is
// sent as 100. The text "2.4" counts as a number and gives PRESET_2, while "one" is an error, as
// is a missing value. Volume 0 is a real reading and must be published. A page of HTML with status
// 200 and an empty actualvolume leave both states unset instead of giving an empty text or a zero.
// A refused press is logged with its key and status.
const std::vector<Row> kBoseRows = {
    {"SoundTouchReadsAtConnectAndEveryPeriod", "bose-soundtouch", {}, kBosePoll,
     {
         {.answers = kBoseSpeaker,
          .requests = {{"GET", "/now_playing"}, {"GET", "/volume"}},
          .states = {{"player.state", {}, "PLAY_STATE"}, {"player.volume", {}, 32}}},
         // In standby there is no playStatus: the source stands for the state.
         {.answers = {{"GET", "/now_playing", DeviceReply::xml(kBoseStandby)}, {"GET", "/volume", DeviceReply::xml(bose_volume(0))}},
          .more_polls = 1,
          .states = {{"player.state", {}, "STANDBY"}, {"player.volume", {}, 0}}},
     },
     10.0},
    {"SoundTouchPressesAndReleasesKeys", "bose-soundtouch", {}, kBosePoll,
     {
         {.answers = kBoseSpeaker, .requests = {{"GET", "/now_playing"}, {"GET", "/volume"}}},
         {.action = "turnOn", .requests = bose_press("POWER")},
         {.action = "selectPreset", .params = {{"number", 9}}, .requests = bose_press("PRESET_6")},
         {.action = "selectPreset", .params = {{"number", "2.4"}}, .requests = bose_press("PRESET_2")},
         {.action = "mute", .requests = bose_press("MUTE")},
         {.answers = {{"GET", "/volume", DeviceReply::xml(bose_volume(100))}},
          .action = "setVolume",
          .params = {{"value", 250}},
          .requests = {{"POST", "/volume", "<volume>100</volume>"}, {"GET", "/now_playing"}, {"GET", "/volume"}},
          .states = {{"player.volume", {}, 100}}},
         {.action = "setVolume", .error = "value is required"},
         {.action = "selectPreset", .params = {{"number", "one"}}, .error = "number must be a number"},
     }},
    {"SoundTouchRefusingAKeyIsLogged", "bose-soundtouch", {}, kBosePoll,
     {
         {.answers = {{"GET", "/now_playing", DeviceReply::status_only(200, "OK", "<html>SoundTouch</html>")},
                      {"GET", "/volume", DeviceReply::xml("<volume><actualvolume></actualvolume></volume>")},
                      {"POST", "/key", DeviceReply::status_only(500, "Internal Server Error")}},
          .requests = {{"GET", "/now_playing"}, {"GET", "/volume"}},
          .absent = {{"player.state"}, {"player.volume"}}},
         {.action = "pause", .requests = {{"POST", "/key", bose_key("press", "PAUSE")}}, .log = "PAUSE failed: HTTP 500"},
     }},
};

// The row name becomes the test name, so it must be unique within the table and made of letters
// and digits, as GoogleTest demands. The prefix must differ from those of the other instantiations
// of this fixture.
INSTANTIATE_TEST_SUITE_P(BoseSoundTouch, MediaHttpDrivers, ::testing::ValuesIn(kBoseRows),
                         [](const auto& info) { return info.param.name; });

// ---- plex

const std::string kPlexToken = "Zq-plex-token-9f8e7d6c5b4a";
// The clientIdentifier set here is the player to be driven, not the name the driver gives itself.
// The object copies kPlexToken at start-up, so the token must stay defined above it: objects at
// namespace scope in one source file are initialised in the order they appear.
const Json kPlexSettings = {{"token", kPlexToken}, {"clientIdentifier", "living-room-tv"}};
const PollRequest kPlexPoll{"GET", "/status/sessions"};
// Headers expected on the readings and on client discovery. The accept header matters because the
// replies below are JSON. The client identifier is a fixed name of the driver and does not come
// from the settings.
const std::vector<std::pair<std::string, std::string>> kPlexHeaders = {
    {"x-plex-token", kPlexToken}, {"x-plex-client-identifier", "vorn-orchestrator"}, {"accept", "application/json"}};
// Headers expected on a player command: the same token, plus the target taken from the
// clientIdentifier setting, which tells the server which player is meant.
const std::vector<std::pair<std::string, std::string>> kPlexPlayerHeaders = {
    {"x-plex-token", kPlexToken}, {"x-plex-target-client-identifier", "living-room-tv"}};

// Builds a reading with one session whose player is in the given state. The session and the player
// both have a title, "Heat" and "Living Room TV"; the rows expect "Heat", so a driver that picked
// the inner title would fail.
Answer plex_sessions(const std::string& player_state) {
    // The neighbouring raw strings are joined before + is applied, so player_state lands between
    // the quotes: "paused" gives "Player":{"state":"paused","title":"Living Room TV"}. It is not
    // escaped and must hold no quotes.
    auto reply = DeviceReply::json(R"({"MediaContainer":{"size":1,"Metadata":[{"title":"Heat","type":"movie",)"
                                   R"("Player":{"state":")" + player_state + R"(","title":"Living Room TV"}}]}})");
    // Sessions replies are marked as chunked, while the other Plex replies in these rows keep the
    // default, so both ways of sending a body are met in one conversation.
    reply.chunked = true;
    return {"GET", "/status/sessions", reply};
}

// The new answer of a step is in place before its action runs: "pause" is followed by a reading
// that already says "paused", which turns session.playing false. Discovery keeps machineIdentifier
// as id, with name and product, and drops host and version. The 401 set in the first step is met
// by "stop" at the end, which is logged and followed by no reading. Failures have their own log
// words: "Refresh failed", "Command failed" and "Discovery failed". After an HTML page the next
// good poll still publishes its state.
const std::vector<Row> kPlexRows = {
    {"PlexReadsSessionsAndDrivesThePlayer", "plex", kPlexSettings, kPlexPoll,
     {
         {.answers = {plex_sessions("playing"), {"GET", "/player/playback/pause", DeviceReply::json("{}")},
                      {"GET", "/player/playback/stop", DeviceReply::status_only(401, "Unauthorized")}},
          .requests = {{"GET", "/status/sessions", std::nullopt, kPlexHeaders}},
          .states = {{"session.playing", {}, true}, {"session.title", {}, "Heat"}}},
         {.answers = {plex_sessions("paused")},
          .action = "pause",
          .requests = {{"GET", "/player/playback/pause", std::nullopt, kPlexPlayerHeaders}, {"GET", "/status/sessions"}},
          .states = {{"session.playing", {}, false}}},
         // Nothing plays: not playing, and the last title stays.
         {.answers = {{"GET", "/status/sessions", DeviceReply::json(R"({"MediaContainer":{"size":0}})")}},
          .action = "refresh",
          .requests = {{"GET", "/status/sessions"}},
          .states = {{"session.playing", {}, false}},
          .also = [](LoopbackHttpDevice&, RunningDriver& driver) { EXPECT_EQ(driver.events.last_state("session.title"), Json("Heat")); }},
         {.answers = {{"GET", "/clients",
                       DeviceReply::json(R"({"MediaContainer":{"size":1,"Server":[{"name":"Living Room TV","host":"192.168.1.50",)"
                                         R"("machineIdentifier":"abc123","product":"Plex for Roku","version":"8.2"}]}})")}},
          .action = "discoverClients",
          .requests = {{"GET", "/clients", std::nullopt, kPlexHeaders}},
          .states = {{"discovery.clients", {}, R"([{"id":"abc123","name":"Living Room TV","product":"Plex for Roku"}])"}}},
         {.action = "stop", .requests = {{"GET", "/player/playback/stop"}}, .log = "Command failed: HTTP 401"},
     },
     1.0, kPlexToken},
    {"PlexSessionsEveryPeriodAndHtmlRefused", "plex", kPlexSettings, kPlexPoll,
     {
         {.answers = {{"GET", "/status/sessions", DeviceReply::status_only(200, "OK", "<html>Plex Web</html>")},
                      {"GET", "/clients", DeviceReply::status_only(500, "Internal Server Error")}},
          .requests = {{"GET", "/status/sessions"}},
          .log = "Refresh failed: reply is not JSON",
          .absent = {{"session.playing"}}},
         {.answers = {plex_sessions("playing")}, .more_polls = 1, .states = {{"session.playing", {}, true}}},
         {.action = "discoverClients", .requests = {{"GET", "/clients"}}, .log = "Discovery failed: HTTP 500"},
     },
     10.0, kPlexToken},
};

INSTANTIATE_TEST_SUITE_P(Plex, MediaHttpDrivers, ::testing::ValuesIn(kPlexRows),
                         [](const auto& info) { return info.param.name; });

// ---- squeezebox: one endpoint, so the server's answer depends on the command in the body

const std::string kPlayer = "00:04:20:12:34:56";
// Readings, commands and discovery share this method and path, so the expected requests can be
// told apart by body alone.
const PollRequest kSlimPoll{"POST", "/jsonrpc.js"};

// Writes the body expected for one request. The command must already be a JSON array in text form.
// For id 2 and ["mixer","volume","42"] the result is
// {"id":2,"method":"slim.request","params":["00:04:20:12:34:56",["mixer","volume","42"]]}.
// Discovery is not about one player and passes an empty player.
std::string slim(int id, const std::string& player, const std::string& command) {
    return R"({"id":)" + std::to_string(id) + R"(,"method":"slim.request","params":[")" + player + R"(",)" + command + "]}";
}

// A media server whose player is on at volume 35 until told otherwise.
Answer slim_server(int power, int volume) {
    // The reply is made anew for each request. Power and volume are captured by value because the
    // lambda is called after this function has returned. A command does not change them: a row
    // that expects a new volume must install a new slim_server.
    return {"POST", "/jsonrpc.js", {}, [power, volume](const DeviceRequest& request) {
                auto body = Json::parse(request.body, nullptr, false);
                // The command word is the first element of the second parameter: for [player,
                // ["status","-","1"]] it is "status". A JSON body without that shape would throw
                // here.
                std::string word = body.is_discarded() ? "" : body["params"][1][0].get<std::string>();
                // Commands such as mixer, power and playlist match neither word below and are
                // answered with this empty object, which the driver must take as success.
                Json result = Json::object();
                // The volume key has a space in it, "mixer volume". The mode stays "play" even
                // with power 0, so player.on has to come from power.
                if (word == "status") result = {{"power", power}, {"mixer volume", volume}, {"mode", "play"}};
                if (word == "players")
                    result = {{"count", 2},
                              {"players_loop",
                               {{{"playerid", kPlayer}, {"name", "Kitchen"}, {"model", "baby"}},
                                {{"playerid", "aa:bb:cc:dd:ee:ff"}, {"name", "Den"}, {"model", "squeezelite"}}}}};
                // The id of the request is echoed, as a JSON-RPC reply needs, and a request
                // without one would get null.
                return DeviceReply::json(Json{{"id", body.value("id", Json())}, {"method", "slim.request"}, {"result", result}}.dump());
            }};
}

const std::vector<std::pair<std::string, std::string>> kJsonBody = {{"content-type", "application/json"}};

// The ids prove the order and the number of requests. In the first row the reading at connect is
// 1, setVolume 42.4 takes 2 and its reading 3, and volume 130 goes out as 100 with ids 4 and 5.
// "next" takes 6 and reads nothing afterwards, so turnOff starts at 7; discovery is 9, and the
// count of 9 at the end shows that nothing else was sent. Without a playerId no reading is taken
// at connect, so discovery itself has id 1. Volumes travel as text.
const std::vector<Row> kSqueezeboxRows = {
    {"SqueezeboxNumbersItsRequestsAndReadsAfterCommands", "squeezebox", {{"playerId", kPlayer}}, kSlimPoll,
     {
         {.answers = {slim_server(1, 35)},
          .requests = {{"POST", "/jsonrpc.js", slim(1, kPlayer, R"(["status","-","1"])"), kJsonBody}},
          .states = {{"player.on", {}, true}, {"player.volume", {}, 35}}},
         {.answers = {slim_server(1, 42)},
          .action = "setVolume",
          .params = {{"value", 42.4}},
          .requests = {{"POST", "/jsonrpc.js", slim(2, kPlayer, R"(["mixer","volume","42"])")},
                       {"POST", "/jsonrpc.js", slim(3, kPlayer, R"(["status","-","1"])")}},
          .states = {{"player.volume", {}, 42}}},
         {.action = "setVolume",
          .params = {{"value", 130}},
          .requests = {{"POST", "/jsonrpc.js", slim(4, kPlayer, R"(["mixer","volume","100"])")},
                       {"POST", "/jsonrpc.js", slim(5, kPlayer, R"(["status","-","1"])")}}},
         {.action = "next", .requests = {{"POST", "/jsonrpc.js", slim(6, kPlayer, R"(["playlist","index","+1"])")}}},
         {.answers = {slim_server(0, 42)},
          .action = "turnOff",
          .requests = {{"POST", "/jsonrpc.js", slim(7, kPlayer, R"(["power","0"])")},
                       {"POST", "/jsonrpc.js", slim(8, kPlayer, R"(["status","-","1"])")}},
          .states = {{"player.on", {}, false}}},
         {.action = "discoverPlayers",
          .requests = {{"POST", "/jsonrpc.js", slim(9, "", R"(["players","0","100"])")}},
          .states = {{"discovery.players", {}, R"([{"id":"00:04:20:12:34:56","name":"Kitchen"},{"id":"aa:bb:cc:dd:ee:ff","name":"Den"}])"}}},
         {.also = [](LoopbackHttpDevice& device, RunningDriver&) { EXPECT_EQ(device.count("POST", "/jsonrpc.js"), 9u); }},
     }},
    {"SqueezeboxWithoutPlayerOnlyDiscovers", "squeezebox", {}, kSlimPoll,
     {
         {.answers = {slim_server(1, 35)},
          .action = "discoverPlayers",
          .requests = {{"POST", "/jsonrpc.js", slim(1, "", R"(["players","0","100"])")}},
          .states = {{"discovery.players", {}, R"([{"id":"00:04:20:12:34:56","name":"Kitchen"},{"id":"aa:bb:cc:dd:ee:ff","name":"Den"}])"}}},
         {.action = "play", .error = "no playerId set"},
         // No reading without a player: the next request the server sees is the second discovery.
         {.action = "refresh"},
         {.action = "discoverPlayers", .requests = {{"POST", "/jsonrpc.js", slim(2, "", R"(["players","0","100"])")}}},
     }},
    {"SqueezeboxServerFailuresFailCommandsAndAreLoggedOnReadings", "squeezebox", {{"playerId", kPlayer}}, kSlimPoll,
     {
         {.answers = {{"POST", "/jsonrpc.js", {}, [](const DeviceRequest& request) {
                           // The quotes are part of the search, so "playlist" or "players" would
                           // not match. Only the play command gets the 500.
                           if (request.body.find("\"play\"") != std::string::npos)
                               return DeviceReply::status_only(500, "Internal Server Error");
                           // Status 200 with a page of HTML checks that the driver looks at the
                           // body too. A failed reading has no caller and goes to the log, while
                           // the failed command returns its error.
                           return DeviceReply::status_only(200, "OK", "<html>Logitech Media Server</html>");
                       }}},
          .requests = {{"POST", "/jsonrpc.js", slim(1, kPlayer, R"(["status","-","1"])")}},
          .log = "Refresh failed: reply is not JSON"},
         {.action = "play", .requests = {{"POST", "/jsonrpc.js", slim(2, kPlayer, R"(["play"])")}}, .error = "HTTP 500"},
     }},
};

INSTANTIATE_TEST_SUITE_P(Squeezebox, MediaHttpDrivers, ::testing::ValuesIn(kSqueezeboxRows),
                         [](const auto& info) { return info.param.name; });

// ---- yamaha: the connection has a host only, which here carries the loopback port

const std::string kYamahaMain = "/YamahaExtendedControl/v1/main";
// Without a zone setting the driver uses "main", as the rows with empty settings show. The zone2
// row spells out its own paths and does not use these constants.
const PollRequest kYamahaPoll{"GET", kYamahaMain + "/getStatus"};
// Code 0 is the receiver's word for success. Setters that should work answer with it, and the
// refused turnOn answers with 3.
const DeviceReply kYamahaOk = DeviceReply::json(R"({"response_code":0})");

Answer yamaha_status(const std::string& path, const std::string& json) { return {"GET", path, DeviceReply::json(json)}; }

// Volumes are percentages outside and steps of max_volume on the wire, rounded to the nearest.
// Reading 80 of 161 is 49.7 percent and is published as 50; setting 50 gives 80.5 and is sent as
// 81, so cutting off decimals would fail both ways. When the first reading fails, no maximum is
// known and 100 is used: 50 is sent as 50. In an input name the space becomes %20 and the slash
// %2F. A silent receiver is given up after 10 s, and the driver must then close the connection.
const std::vector<Row> kYamahaRows = {
    {"YamahaScalesVolumesToTheReceiversRange", "yamaha", {}, kYamahaPoll,
     {
         {.answers = {yamaha_status(kYamahaMain + "/getStatus",
                                    R"({"response_code":0,"power":"on","sleep":0,"volume":80,"mute":false,"max_volume":161,"input":"hdmi1"})"),
                      {"GET", kYamahaMain + "/setVolume?volume=81", kYamahaOk},
                      {"GET", kYamahaMain + "/setInput?input=net%20radio%2F2", kYamahaOk},
                      {"GET", kYamahaMain + "/setPower?power=standby", kYamahaOk},
                      {"GET", kYamahaMain + "/setMute?enable=true", kYamahaOk},
                      {"GET", kYamahaMain + "/setPower?power=on", DeviceReply::json(R"({"response_code":3})")}},
          .requests = {{"GET", kYamahaMain + "/getStatus"}},
          .states = {{"power.on", {}, true}, {"power.volume", {}, 50}, {"power.muted", {}, false}, {"power.input", {}, "hdmi1"}}},
         {.action = "setVolume", .params = {{"value", 50}}, .requests = {{"GET", kYamahaMain + "/setVolume?volume=81"}, {"GET", kYamahaMain + "/getStatus"}}},
         {.action = "setInput",
          .params = {{"input", "net radio/2"}},
          .requests = {{"GET", kYamahaMain + "/setInput?input=net%20radio%2F2"}, {"GET", kYamahaMain + "/getStatus"}}},
         {.answers = {yamaha_status(kYamahaMain + "/getStatus",
                                    R"({"response_code":0,"power":"standby","volume":80,"mute":true,"max_volume":161,"input":"hdmi1"})")},
          .action = "turnOff",
          .requests = {{"GET", kYamahaMain + "/setPower?power=standby"}, {"GET", kYamahaMain + "/getStatus"}},
          .states = {{"power.on", {}, false}, {"power.muted", {}, true}}},
         {.action = "mute", .requests = {{"GET", kYamahaMain + "/setMute?enable=true"}, {"GET", kYamahaMain + "/getStatus"}}},
         // A refusal comes with HTTP 200: the response code tells.
         {.action = "turnOn", .requests = {{"GET", kYamahaMain + "/setPower?power=on"}}, .error = "response_code 3"},
         {.action = "setInput", .error = "input is required"},
     },
     1.0, {}, true},
    {"YamahaScalesAgainst100BeforeAnyReading", "yamaha", {{"zone", "zone2"}}, {"GET", "/YamahaExtendedControl/v1/zone2/getStatus"},
     {
         {.answers = {{"GET", "/YamahaExtendedControl/v1/zone2/getStatus", DeviceReply::status_only(503, "Service Unavailable")},
                      {"GET", "/YamahaExtendedControl/v1/zone2/setVolume?volume=50", kYamahaOk}},
          .requests = {{"GET", "/YamahaExtendedControl/v1/zone2/getStatus"}},
          .log = "Refresh failed: HTTP 503"},
         {.action = "setVolume",
          .params = {{"value", 50}},
          .requests = {{"GET", "/YamahaExtendedControl/v1/zone2/setVolume?volume=50"}, {"GET", "/YamahaExtendedControl/v1/zone2/getStatus"}}},
     },
     1.0, {}, true},
    {"YamahaThatStopsAnsweringIsGivenUpOn", "yamaha", {}, kYamahaPoll,
     {
         {.answers = {{"GET", kYamahaMain + "/getStatus", DeviceReply::silence()}},
          .requests = {{"GET", kYamahaMain + "/getStatus"}},
          .log = "Refresh failed: no answer within 10 s",
          .also = [](LoopbackHttpDevice& device, RunningDriver&) { EXPECT_TRUE(device.wait_closed_by_client(1)); }},
     },
     10.0, {}, true},
};

INSTANTIATE_TEST_SUITE_P(Yamaha, MediaHttpDrivers, ::testing::ValuesIn(kYamahaRows),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::drivers_test
