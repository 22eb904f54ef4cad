// The drivers that reach a device's own web API, against loopback devices: Kodi's JSON-RPC over
// plain HTTP, and over HTTPS RainMachine, the Powerwall gateway, the UniFi Network controller and
// Vizio TVs (each with a self-signed certificate made at test time, which these drivers accept)
// and UniFi Protect (with a certificate of a test CA that this process trusts, as a user would).
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "tests/drivers/support/http_rows.hpp"
#include "tests/fixtures/fetch/tls_peers.hpp"

namespace vorn::drivers_test {
namespace {

using Shape = DeviceReply::Shape;
namespace ssl = boost::asio::ssl;

// ---- certificates

// The verifying TLS configuration is built once per process, at the first driver start, and
// reads the trusted folders then; the test CA is put into this process's own folder, looked up
// only when a certificate is checked, so it is trusted whichever test starts a driver first.
std::filesystem::path trusted_folder() {
    static const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("vorn-drivers-trust-" + std::to_string(getpid()));
    return folder;
}

[[maybe_unused]] const bool kTrustFolderListed = [] {
    if (!std::getenv("SSL_CERT_DIR")) {
        std::string dirs = trusted_folder().string() + ":" + X509_get_default_cert_dir();
        setenv("SSL_CERT_DIR", dirs.c_str(), 1);
    }
    return true;
}();

struct TrustedFolderRemoval {
    ~TrustedFolderRemoval() {
        std::error_code ec;
        std::filesystem::remove_all(trusted_folder(), ec);
    }
} trusted_folder_removal;

void trust_test_ca() {
    const auto& pki = test::TestPki::get();
    std::filesystem::create_directories(trusted_folder());
    std::string cmd = "openssl x509 -hash -noout -in '" + pki.path("ca.pem") + "'";
    std::string hash;
    if (FILE* pipe = popen(cmd.c_str(), "r")) {
        char buf[64];
        while (fgets(buf, sizeof buf, pipe)) hash += buf;
        pclose(pipe);
    }
    while (!hash.empty() && std::isspace(static_cast<unsigned char>(hash.back()))) hash.pop_back();
    ASSERT_FALSE(hash.empty());
    std::filesystem::copy_file(pki.file("ca.pem"), trusted_folder() / (hash + ".0"),
                               std::filesystem::copy_options::overwrite_existing);
}

// A server context with a certificate of the test PKI ("selfsigned", or "server" of the test CA).
ssl::context& device_tls(const std::string& name) {
    static std::map<std::string, std::unique_ptr<ssl::context>> contexts;
    auto& slot = contexts[name];
    if (!slot) {
        const auto& pki = test::TestPki::get();
        slot = std::make_unique<ssl::context>(ssl::context::tls_server);
        slot->use_certificate_chain_file(pki.path(name + ".pem"));
        slot->use_private_key_file(pki.path(name + ".key"), ssl::context::pem);
    }
    return *slot;
}

ssl::context* self_signed() { return &device_tls("selfsigned"); }

// ---- devices

DeviceReply silent() { return DeviceReply{200, "", "application/json", Shape::Silent}; }
DeviceReply html(unsigned status = 200) { return text_reply(status, "<html><body>Sign in</body></html>", "text/html"); }
DeviceReply status(unsigned code) { return text_reply(code, "{}", "application/json"); }
DeviceReply with_cookies(std::string body, std::vector<std::string> cookies) {
    DeviceReply reply = json_reply(std::move(body));
    for (auto& c : cookies) reply.headers.emplace_back("Set-Cookie", c);
    return reply;
}

// Answers by "METHOD path"; anything else 404. A list gives its replies in turn, the last one
// again once the others are used up.
HttpDevice::Responder routes(std::map<std::string, std::vector<DeviceReply>> replies) {
    auto counts = std::make_shared<std::map<std::string, std::size_t>>();
    auto mutex = std::make_shared<std::mutex>();
    return [replies, counts, mutex](const DeviceRequest& req) {
        auto found = replies.find(req.method + " " + req.path);
        if (found == replies.end() || found->second.empty()) return text_reply(404, "not found");
        std::lock_guard lock(*mutex);
        auto& n = (*counts)[found->first];
        const auto& list = found->second;
        return list[std::min(n++, list.size() - 1)];
    };
}

std::size_t count_of(const std::vector<DeviceRequest>& seen, const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (auto& r : seen) n += r.method == method && r.path == path;
    return n;
}

// ---- kodi

// For a device that stops answering, driver clocks run only ten times faster: a request must
// reach the device before its time limit ends, even on a busy machine.

const std::string kKodiPassword = "Zq-kodi-pass";

// Kodi answering each JSON-RPC method from `results` ({"result": ...}) or `errors` ({"error": ...}).
HttpDevice::Responder kodi(std::map<std::string, std::string> results, std::map<std::string, std::string> errors = {}) {
    return [results, errors](const DeviceRequest& req) {
        Json call = Json::parse(req.body, nullptr, false);
        std::string method = call.is_object() ? call.value("method", "") : "";
        Json id = call.is_object() ? call["id"] : Json(nullptr);
        if (auto e = errors.find(method); e != errors.end())
            return json_reply(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json::parse(e->second)}}.dump());
        auto r = results.find(method);
        return json_reply(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", r == results.end() ? Json("OK") : Json::parse(r->second)}}.dump());
    };
}

std::string rpc(const std::string& method, const std::string& params, int id) {
    return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":)" + std::to_string(id) + "}";
}

const std::string kPlayers = "Player.GetActivePlayers";
const std::string kProps = "Application.GetProperties";
const std::string kPropsParams = R"({"properties":["volume","muted"]})";
const std::map<std::string, std::string> kPlaying = {{kPlayers, R"([{"playerid":1,"type":"video"}])"},
                                                     {kProps, R"({"volume":42,"muted":false})"}};
const std::map<std::string, std::string> kIdle = {{kPlayers, "[]"}, {kProps, R"({"volume":42,"muted":true})"}};

ExpectedRequest kodi_call(const std::string& method, const std::string& params, int id) {
    return {"POST", "/jsonrpc", rpc(method, params, id), {{"content-type", "application/json"}}};
}

TEST(HttpsJsonRpcDrivers, Kodi) {
    const Json login = {{"username", "kodi"}, {"password", kKodiPassword}};
    const std::vector<HttpRow> rows = {
        {"kodi reads the player at connect, with Basic authorisation", "kodi", kodi(kPlaying), login, true, 1, 0, "", {},
         {{"POST", "/jsonrpc", rpc(kPlayers, "{}", 1),
           {{"content-type", "application/json"}, {"authorization", "Basic a29kaTpacS1rb2RpLXBhc3M="}}},
          kodi_call(kProps, kPropsParams, 2)},
         {{"player.active", {}, true}, {"player.volume", {}, 42}, {"player.muted", {}, false}},
         {}, "", {}, "", kKodiPassword},
        {"kodi without a user name sends no authorisation", "kodi", kodi(kIdle), {}, true, 1, 0, "", {},
         {kodi_call(kPlayers, "{}", 1), kodi_call(kProps, kPropsParams, 2)}, {{"player.active", {}, false}, {"player.muted", {}, true}},
         {}, "", {}, "", "", [](const std::vector<DeviceRequest>& seen) { EXPECT_EQ(seen[0].header("authorization"), ""); }},
        {"kodi playPause pauses the active player, then reads again", "kodi", kodi(kPlaying), {}, true, 1, 2, "playPause", {},
         {kodi_call(kPlayers, "{}", 1), kodi_call(kProps, kPropsParams, 2), kodi_call(kPlayers, "{}", 3),
          kodi_call("Player.PlayPause", R"({"playerid":1})", 4), kodi_call(kPlayers, "{}", 5), kodi_call(kProps, kPropsParams, 6)}},
        {"kodi playPause with nothing playing sends no PlayPause but reads again", "kodi", kodi(kIdle), {}, true, 1, 2, "playPause", {},
         {kodi_call(kPlayers, "{}", 1), kodi_call(kProps, kPropsParams, 2), kodi_call(kPlayers, "{}", 3), kodi_call(kPlayers, "{}", 4),
          kodi_call(kProps, kPropsParams, 5)},
         {}, {}, "", {}, "playPause failed", "",
         [](const std::vector<DeviceRequest>& seen) {
             for (auto& r : seen) EXPECT_EQ(r.body.find("Player.PlayPause"), std::string::npos);
         }},
        {"kodi volume above 100 is sent as 100", "kodi", kodi(kPlaying), {}, true, 1, 2, "setVolume", {{"value", 130.4}},
         {kodi_call(kPlayers, "{}", 1), kodi_call(kProps, kPropsParams, 2), kodi_call("Application.SetVolume", R"({"volume":100})", 3)}},
        {"kodi unmute", "kodi", kodi(kPlaying), {}, true, 1, 2, "unmute", {},
         {kodi_call(kPlayers, "{}", 1), kodi_call(kProps, kPropsParams, 2), kodi_call("Application.SetMute", R"({"mute":false})", 3)}},
        {"kodi notification", "kodi", kodi(kPlaying), {}, true, 1, 2, "notify", {{"title", "Door"}, {"message", "Someone rang"}},
         {kodi_call(kPlayers, "{}", 1), kodi_call(kProps, kPropsParams, 2),
          kodi_call("GUI.ShowNotification", R"({"title":"Door","message":"Someone rang"})", 3)}},
        {"kodi JSON-RPC error is logged with its message", "kodi",
         kodi(kPlaying, {{"Application.SetMute", R"({"code":-32602,"message":"Invalid params."})"}}), {}, true, 1, 2, "mute", {},
         {kodi_call(kPlayers, "{}", 1), kodi_call(kProps, kPropsParams, 2), kodi_call("Application.SetMute", R"({"mute":true})", 3)},
         {}, {}, "mute failed: Invalid params."},
        {"kodi JSON-RPC error without a message", "kodi", kodi(kPlaying, {{"Input.Home", "{}"}}), {}, true, 1, 2, "goHome", {},
         {kodi_call(kPlayers, "{}", 1), kodi_call(kProps, kPropsParams, 2), kodi_call("Input.Home", "{}", 3)},
         {}, {}, "goHome failed: Kodi RPC error"},
        {"kodi refusing the password", "kodi", [](const DeviceRequest&) { return html(401); }, login, true, 1, 0, "", {},
         {kodi_call(kPlayers, "{}", 1)}, {}, {}, "Refresh failed: HTTP 401", {"player.active"}, "", kKodiPassword},
        {"kodi answering without end is cut off", "kodi",
         [](const DeviceRequest&) { return DeviceReply{200, "[" + std::string(400000, ' ') + "]", "application/json", Shape::Chunked}; },
         {}, true, 1, 0, "", {}, {kodi_call(kPlayers, "{}", 1)}, {}, {}, "Refresh failed: reply is over 262144 bytes", {"player.active"}},
        {"kodi that stops answering is given up on", "kodi", [](const DeviceRequest&) { return silent(); }, {}, true, 10, 0, "", {},
         {kodi_call(kPlayers, "{}", 1)}, {}, {}, "Refresh failed: no answer within 10000 ms", {"player.active"}},
    };
    for (auto& row : rows) run_http_row(row);
}

// ---- rainmachine

const std::string kRainPassword = "Zq-rain-pass";
const std::string kRainToken = "Zq-rain-token";
const std::string kRainLogin = R"({"access_token":"Zq-rain-token","checksum":"abc","expires_in":157680000,"statusCode":0})";
const DeviceReply kRainOk = json_reply(R"({"statusCode":0,"message":"OK"})");

TEST(HttpsJsonRpcDrivers, RainMachine) {
    const Json settings = {{"password", kRainPassword}, {"zoneId", "3"}};
    const ExpectedRequest login{"POST", "/api/4/auth/login", R"({"pwd":"Zq-rain-pass","remember":1})",
                                {{"content-type", "application/json"}}};
    const std::string token = "access_token=" + kRainToken;
    const std::vector<HttpRow> rows = {
        {"rainmachine logs in, then starts the zone of the settings for 300 s", "rainmachine",
         routes({{"POST /api/4/auth/login", {json_reply(kRainLogin)}}, {"POST /api/4/zone/3/start", {kRainOk}}}), settings, true, 1, 0,
         "startZone", {},
         {login, {"POST", "/api/4/zone/3/start?" + token, R"({"duration":300})", {{"content-type", "application/json"}}}},
         {}, {}, "", {}, "failed", kRainPassword, {}, {}, self_signed()},
        {"rainmachine stops the zone named in the call", "rainmachine",
         routes({{"POST /api/4/auth/login", {json_reply(kRainLogin)}}, {"POST /api/4/zone/7/stop", {kRainOk}}}), settings, true, 1, 0,
         "stopZone", {{"zoneId", 7}}, {login, {"POST", "/api/4/zone/7/stop?" + token}},
         {}, {}, "", {}, "failed", kRainPassword, {}, {}, self_signed()},
        {"rainmachine lists the zones", "rainmachine",
         routes({{"POST /api/4/auth/login", {json_reply(kRainLogin)}},
                 {"GET /api/4/zone", {json_reply(R"({"zones":[{"uid":1,"name":"Front lawn","state":0},{"uid":2,"name":"Beds"}]})")}}}),
         settings, true, 1, 0, "discoverZones", {}, {login, {"GET", "/api/4/zone?" + token}},
         {{"discovery.zones", {}, R"([{"id":1,"name":"Front lawn"},{"id":2,"name":"Beds"}])"}}, {}, "", {}, "", kRainPassword, {}, {},
         self_signed()},
        {"rainmachine refusing the password: the call fails, nothing more is sent", "rainmachine",
         routes({{"POST /api/4/auth/login", {status(401)}}}), settings, true, 1, 0, "startZone", {}, {login},
         {}, {}, "startZone failed: login refused (HTTP 401)", {}, "", kRainPassword,
         [](const std::vector<DeviceRequest>& seen) { EXPECT_EQ(seen.size(), 1u); }, {}, self_signed()},
        {"rainmachine token no longer taken: one new login, one repeat", "rainmachine",
         routes({{"POST /api/4/auth/login", {json_reply(kRainLogin)}}, {"POST /api/4/zone/3/start", {status(401), kRainOk}}}), settings,
         true, 1, 0, "startZone", {{"durationSeconds", 60}},
         {login, {"POST", "/api/4/zone/3/start?" + token, R"({"duration":60})"}, login,
          {"POST", "/api/4/zone/3/start?" + token, R"({"duration":60})"}},
         {}, {}, "", {}, "failed", kRainPassword, {}, {}, self_signed()},
        {"rainmachine refusal in the reply body is a failure", "rainmachine",
         routes({{"POST /api/4/auth/login", {json_reply(kRainLogin)}},
                 {"POST /api/4/zone/3/start", {json_reply(R"({"statusCode":2,"message":"Zone is disabled"})")}}}),
         settings, true, 1, 0, "startZone", {}, {login, {"POST", "/api/4/zone/3/start?" + token}},
         {}, {}, "startZone failed: controller answered: Zone is disabled", {}, "", kRainPassword, {}, {}, self_signed()},
        {"rainmachine dropping the connection: the failure quotes no token", "rainmachine",
         routes({{"POST /api/4/auth/login", {json_reply(kRainLogin)}},
                 {"POST /api/4/zone/3/start", {DeviceReply{200, "", "", Shape::Close}}}}),
         settings, true, 1, 0, "startZone", {}, {login, {"POST", "/api/4/zone/3/start?" + token}}, {}, {},
         "startZone failed: ", {}, "", kRainToken, {}, {}, self_signed()},
        {"rainmachine answering HTML", "rainmachine",
         routes({{"POST /api/4/auth/login", {json_reply(kRainLogin)}}, {"GET /api/4/zone", {html()}}}), settings, true, 1, 0,
         "discoverZones", {}, {login, {"GET", "/api/4/zone?" + token}}, {}, {}, "discoverZones failed: reply is not JSON",
         {"discovery.zones"}, "", kRainPassword, {}, {}, self_signed()},
        {"rainmachine zone that is no number is refused before anything is sent", "rainmachine", routes({}), {}, true, 1, 0,
         "startZone", {{"zoneId", "3/../../x"}}, {}, {}, {}, "startZone failed: zoneId must be a zone number", {}, "", "",
         [](const std::vector<DeviceRequest>& seen) { EXPECT_TRUE(seen.empty()); }, {}, self_signed()},
        {"rainmachine that stops answering is given up on", "rainmachine", [](const DeviceRequest&) { return silent(); }, settings,
         true, 10, 0, "startZone", {}, {login}, {}, {}, "startZone failed: no answer within 10000 ms", {}, "", kRainPassword, {}, {},
         self_signed()},
    };
    for (auto& row : rows) run_http_row(row);
}

// ---- tesla-powerwall

const std::string kWallPassword = "Zq-wall-pass";
const DeviceReply kWallLogin =
    with_cookies(R"({"email":"me@example.com","token":"x"})", {"AuthCookie=Zq-cookie-1; Path=/; HttpOnly", "UserRecord=rec; Path=/"});
const DeviceReply kSoe = json_reply(R"({"percentage":81.5})");
const DeviceReply kAggregates = json_reply(
    R"({"site":{"instant_power":-120.5},"battery":{"instant_power":850},"load":{"instant_power":2400.25},"solar":{"instant_power":1670}})");

TEST(HttpsJsonRpcDrivers, TeslaPowerwall) {
    const Json settings = {{"email", "me@example.com"}, {"password", kWallPassword}};
    const ExpectedRequest login{"POST", "/api/login/Basic",
                                R"({"username":"customer","email":"me@example.com","password":"Zq-wall-pass","clientInfo":{"timezone":"UTC"}})",
                                {{"content-type", "application/json"}}};
    const std::vector<std::pair<std::string, std::string>> cookie = {{"cookie", "AuthCookie=Zq-cookie-1"},
                                                                      {"content-type", "application/json"}};
    const ExpectedRequest soe{"GET", "/api/system_status/soe", std::nullopt, cookie};
    const ExpectedRequest aggregates{"GET", "/api/meters/aggregates", std::nullopt, cookie};
    auto gateway = [](std::map<std::string, std::vector<DeviceReply>> more) {
        std::map<std::string, std::vector<DeviceReply>> all = {{"POST /api/login/Basic", {kWallLogin}},
                                                               {"GET /api/system_status/soe", {kSoe}},
                                                               {"GET /api/meters/aggregates", {kAggregates}}};
        for (auto& [k, v] : more) all[k] = v;
        return routes(all);
    };
    const std::vector<HttpRow> rows = {
        {"powerwall logs in and reads charge and power at connect", "tesla-powerwall", gateway({}), settings, false, 1, 0, "", {},
         {login, soe, aggregates},
         {{"battery.percent", {}, 81.5}, {"power.solar", {}, 1670}, {"power.load", {}, 2400.25}, {"power.battery", {}, 850},
          {"power.grid", {}, -120.5}},
         {}, "", {}, "", kWallPassword, {}, {}, self_signed()},
        {"powerwall cookie expired: exactly one new login and one repeat", "tesla-powerwall",
         gateway({{"GET /api/system_status/soe", {status(401), kSoe}}}), settings, false, 1, 0, "", {},
         {login, soe, login, soe, aggregates}, {{"battery.percent", {}, 81.5}, {"power.grid", {}, -120.5}}, {}, "", {}, "",
         kWallPassword,
         [](const std::vector<DeviceRequest>& seen) { EXPECT_EQ(count_of(seen, "POST", "/api/login/Basic"), 2u); }, {}, self_signed()},
        {"powerwall still refusing after a new login fails the reading", "tesla-powerwall",
         gateway({{"GET /api/system_status/soe", {status(401)}}}), settings, false, 1, 0, "", {}, {login, soe, login, soe}, {}, {},
         "Refresh failed: HTTP 401", {"battery.percent"}, "", kWallPassword,
         [](const std::vector<DeviceRequest>& seen) { EXPECT_EQ(count_of(seen, "POST", "/api/login/Basic"), 2u); }, {}, self_signed()},
        {"powerwall backup only keeps the default reserve of 20", "tesla-powerwall",
         gateway({{"POST /api/operation", {json_reply("{}")}}}), settings, false, 1, 3, "setBackupOnly", {},
         {login, soe, aggregates, {"POST", "/api/operation", R"({"mode":"backup","backup_reserve_percent":20})", cookie}}, {}, {}, "",
         {}, "failed", kWallPassword, {}, {}, self_signed()},
        {"powerwall self-powered with the reserve of the settings", "tesla-powerwall",
         gateway({{"POST /api/operation", {json_reply("{}")}}}), {{"password", kWallPassword}, {"backupReservePercent", 35}}, false, 1,
         3, "setSelfConsumption", {},
         {{"POST", "/api/login/Basic", std::nullopt}, soe, aggregates,
          {"POST", "/api/operation", R"({"mode":"self_consumption","backup_reserve_percent":35})", cookie}},
         {}, {}, "", {}, "failed", kWallPassword, {}, {}, self_signed()},
        {"powerwall reserve keeps the current mode; 130 is sent as 100", "tesla-powerwall",
         gateway({{"GET /api/operation", {json_reply(R"({"real_mode":"autonomous","backup_reserve_percent":20})")}},
                  {"POST /api/operation", {json_reply("{}")}}}),
         settings, false, 1, 3, "setBackupReserve", {{"value", 130}},
         {login, soe, aggregates, {"GET", "/api/operation", std::nullopt, cookie},
          {"POST", "/api/operation", R"({"mode":"autonomous","backup_reserve_percent":100})", cookie}},
         {}, {}, "", {}, "failed", kWallPassword, {}, {}, self_signed()},
        {"powerwall gateway error", "tesla-powerwall", gateway({{"GET /api/meters/aggregates", {html(500)}}}), settings, false, 1, 0,
         "", {}, {login, soe, aggregates}, {{"battery.percent", {}, 81.5}}, {}, "Refresh failed: HTTP 500", {"power.solar"}, "",
         kWallPassword, {}, {}, self_signed()},
        {"powerwall login refused", "tesla-powerwall", gateway({{"POST /api/login/Basic", {status(401)}}}), settings, false, 1, 0, "",
         {}, {login}, {}, {}, "Refresh failed: login refused (HTTP 401)", {"battery.percent"}, "", kWallPassword, {}, {},
         self_signed()},
        {"powerwall that stops answering is given up on", "tesla-powerwall", [](const DeviceRequest&) { return silent(); }, settings,
         false, 10, 0, "", {}, {login}, {}, {}, "Refresh failed: no answer within 10000 ms", {}, "", kWallPassword, {}, {},
         self_signed()},
    };
    for (auto& row : rows) run_http_row(row);
}

// ---- unifi-network

const std::string kUnifiPassword = "Zq-unifi-pass";
const DeviceReply kUnifiLogin = with_cookies(R"({"meta":{"rc":"ok"},"data":[]})",
                                             {"unifises=Zq-session; Path=/; Secure; HttpOnly", "csrf_token=Zq-csrf; Path=/; Secure"});
const DeviceReply kStations =
    json_reply(R"({"meta":{"rc":"ok"},"data":[{"mac":"AA:BB:CC:00:11:22","hostname":"phone"},{"mac":"10:20:30:40:50:60"}]})");

TEST(HttpsJsonRpcDrivers, UnifiNetwork) {
    const Json settings = {{"username", "viewer"}, {"password", kUnifiPassword}, {"clientMac", "aa:bb:cc:00:11:22"}};
    const ExpectedRequest login{"POST", "/api/login", R"({"username":"viewer","password":"Zq-unifi-pass"})",
                                {{"content-type", "application/json"}}};
    const ExpectedRequest stations{"GET", "/api/s/default/stat/sta", std::nullopt,
                                   {{"cookie", "unifises=Zq-session; csrf_token=Zq-csrf"}}};
    const std::vector<HttpRow> rows = {
        {"unifi logs in and finds the watched client whatever the case of its MAC", "unifi-network",
         routes({{"POST /api/login", {kUnifiLogin}}, {"GET /api/s/default/stat/sta", {kStations}}}), settings, true, 1, 0, "", {},
         {login, stations}, {{"clients.count", {}, 2}, {"client.online", {}, true}}, {}, "", {}, "", kUnifiPassword, {}, {},
         self_signed()},
        {"unifi client of another site that is not connected", "unifi-network",
         routes({{"POST /api/login", {kUnifiLogin}}, {"GET /api/s/office/stat/sta", {kStations}}}),
         {{"username", "viewer"}, {"password", kUnifiPassword}, {"site", "office"}, {"clientMac", "aa:bb:cc:00:11:23"}}, true, 1, 0,
         "", {}, {login, {"GET", "/api/s/office/stat/sta"}}, {{"clients.count", {}, 2}, {"client.online", {}, false}}, {}, "", {}, "",
         kUnifiPassword, {}, {}, self_signed()},
        {"unifi without a watched client sets only the count", "unifi-network",
         routes({{"POST /api/login", {kUnifiLogin}}, {"GET /api/s/default/stat/sta", {kStations}}}),
         {{"username", "viewer"}, {"password", kUnifiPassword}}, true, 1, 0, "", {}, {login, stations}, {{"clients.count", {}, 2}},
         {}, "", {"client.online"}, "", kUnifiPassword, {}, {}, self_signed()},
        {"unifi session ended: one new login, one repeat", "unifi-network",
         routes({{"POST /api/login", {kUnifiLogin}}, {"GET /api/s/default/stat/sta", {status(401), kStations}}}), settings, true, 1,
         0, "", {}, {login, stations, login, stations}, {{"clients.count", {}, 2}}, {}, "", {}, "", kUnifiPassword,
         [](const std::vector<DeviceRequest>& seen) { EXPECT_EQ(count_of(seen, "POST", "/api/login"), 2u); }, {}, self_signed()},
        {"unifi login refused is logged", "unifi-network", routes({{"POST /api/login", {status(400)}}}), settings, true, 1, 0, "", {},
         {login}, {}, {}, "Refresh failed: login refused (HTTP 400)", {"clients.count"}, "", kUnifiPassword, {}, {}, self_signed()},
        {"unifi reply without a data list", "unifi-network",
         routes({{"POST /api/login", {kUnifiLogin}}, {"GET /api/s/default/stat/sta", {json_reply(R"({"meta":{"rc":"error"}})")}}}),
         settings, true, 1, 0, "", {}, {login, stations}, {}, {}, "Refresh failed: reply has no data list", {"clients.count"}, "",
         kUnifiPassword, {}, {}, self_signed()},
        {"unifi that stops answering is given up on", "unifi-network", [](const DeviceRequest&) { return silent(); }, settings, true,
         10, 0, "", {}, {login}, {}, {}, "Refresh failed: no answer within 10000 ms", {}, "", kUnifiPassword, {}, {}, self_signed()},
    };
    for (auto& row : rows) run_http_row(row);
}

// ---- vizio-smartcast

const std::string kVizioAuth = "Zq-vizio-auth";
const DeviceReply kVizioOk = json_reply(R"({"STATUS":{"RESULT":"SUCCESS","DETAIL":"Success"}})");

ExpectedRequest key(int codeset, int code, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return {"PUT", "/key_command/",
            R"({"KEYLIST":[{"CODESET":)" + std::to_string(codeset) + R"(,"CODE":)" + std::to_string(code) + R"(,"ACTION":"KEYPRESS"}]})",
            std::move(headers)};
}

TEST(HttpsJsonRpcDrivers, VizioSmartCast) {
    const std::vector<HttpRow> rows = {
        {"vizio pairing start: a notice without the token, and the event", "vizio-smartcast",
         routes({{"PUT /pairing/start",
                  {json_reply(R"({"STATUS":{"RESULT":"SUCCESS"},"ITEM":{"CHALLENGE_TYPE":1,"PAIRING_REQ_TOKEN":482913}})")}}}),
         {}, true, 1, 0, "startPairing", {},
         {{"PUT", "/pairing/start", R"({"DEVICE_NAME":"Vorn","DEVICE_ID":"vorn-orchestrator"})", {{"content-type", "application/json"}}}},
         {}, {{"pairingStarted"}}, "Pairing started - PIN should now be on screen.", {}, "", "482913", {}, {}, self_signed()},
        {"vizio pairing start refused", "vizio-smartcast",
         routes({{"PUT /pairing/start", {json_reply(R"({"STATUS":{"RESULT":"BLOCKED"}})")}}}), {}, true, 1, 0, "startPairing", {},
         {{"PUT", "/pairing/start"}}, {}, {}, "startPairing failed: the TV did not start pairing: BLOCKED", {}, "", "", {}, {},
         self_signed()},
        {"vizio pairing with the PIN: the auth token goes to a state, never to the log", "vizio-smartcast",
         routes({{"PUT /pairing/pair", {json_reply(R"({"STATUS":{"RESULT":"SUCCESS"},"ITEM":{"AUTH_TOKEN":"Zq-vizio-auth"}})")}}}),
         {{"pairingToken", "482913"}}, true, 1, 0, "completePairing", {{"pin", "1234"}},
         {{"PUT", "/pairing/pair",
           R"({"DEVICE_ID":"vorn-orchestrator","CHALLENGE_TYPE":1,"RESPONSE_VALUE":"1234","PAIRING_REQ_TOKEN":482913})"}},
         {{"pairing.authToken", {}, kVizioAuth}}, {}, "Paired.", {}, kVizioAuth, "", {}, {}, self_signed()},
        {"vizio wrong PIN is not confirmed; a token that is no number is sent as 0", "vizio-smartcast",
         routes({{"PUT /pairing/pair", {json_reply(R"({"STATUS":{"RESULT":"INVALID_PIN"},"ITEM":{}})")}}}), {{"pairingToken", "abc"}},
         true, 1, 0, "completePairing", {{"pin", "9999"}},
         {{"PUT", "/pairing/pair",
           R"({"DEVICE_ID":"vorn-orchestrator","CHALLENGE_TYPE":1,"RESPONSE_VALUE":"9999","PAIRING_REQ_TOKEN":0})"}},
         {}, {}, "Pairing not confirmed: {\"STATUS\":{\"RESULT\":\"INVALID_PIN\"}", {"pairing.authToken"}, "", "", {}, {},
         self_signed()},
        {"vizio power key with the auth token", "vizio-smartcast", routes({{"PUT /key_command/", {kVizioOk}}}),
         {{"authToken", kVizioAuth}}, true, 1, 0, "togglePower", {}, {key(11, 1, {{"auth", kVizioAuth}})}, {}, {}, "", {},
         "failed", kVizioAuth, {}, {}, self_signed()},
        {"vizio volume down without a token sends no AUTH", "vizio-smartcast", routes({{"PUT /key_command/", {kVizioOk}}}), {}, true,
         1, 0, "volumeDown", {}, {key(5, 0)}, {}, {}, "", {}, "failed", "",
         [](const std::vector<DeviceRequest>& seen) { EXPECT_EQ(seen[0].header("auth"), ""); }, {}, self_signed()},
        {"vizio mute refused by the TV is a failure", "vizio-smartcast",
         routes({{"PUT /key_command/", {json_reply(R"({"STATUS":{"RESULT":"INVALID_AUTH_TOKEN"}})")}}}), {{"authToken", kVizioAuth}},
         true, 1, 0, "mute", {}, {key(5, 2)}, {}, {}, "Key press failed: the TV answered INVALID_AUTH_TOKEN", {}, "", kVizioAuth, {},
         {}, self_signed()},
        {"vizio volume up answered with an error status", "vizio-smartcast", routes({{"PUT /key_command/", {html(500)}}}),
         {{"authToken", kVizioAuth}}, true, 1, 0, "volumeUp", {}, {key(5, 1)}, {}, {}, "Key press failed: HTTP 500", {}, "",
         kVizioAuth, {}, {}, self_signed()},
        {"vizio answering without end is cut off", "vizio-smartcast",
         routes({{"PUT /key_command/", {DeviceReply{200, "{\"STATUS\":\"" + std::string(100000, 'x') + "\"}", "application/json",
                                                    Shape::Chunked}}}}),
         {{"authToken", kVizioAuth}}, true, 1, 0, "volumeUp", {}, {key(5, 1)}, {}, {}, "Key press failed: reply is over 65536 bytes",
         {}, "", kVizioAuth, {}, {}, self_signed()},
        {"vizio that stops answering is given up on", "vizio-smartcast", [](const DeviceRequest&) { return silent(); },
         {{"authToken", kVizioAuth}}, true, 10, 0, "togglePower", {}, {key(11, 1)}, {}, {},
         "Key press failed: no answer within 10000 ms", {}, "", kVizioAuth, {}, {}, self_signed()},
    };
    for (auto& row : rows) run_http_row(row);
}

// A pairing started and completed in one run needs no token copied: the start's token is used.
TEST(HttpsJsonRpcDrivers, VizioPairsWithTheTokenOfItsOwnStart) {
    HttpDevice tv(routes({{"PUT /pairing/start", {json_reply(R"({"ITEM":{"PAIRING_REQ_TOKEN":777001}})")}},
                          {"PUT /pairing/pair", {json_reply(R"({"ITEM":{"AUTH_TOKEN":"Zq-vizio-auth"}})")}},
                          {"PUT /key_command/", {kVizioOk}}}),
                  self_signed());
    RunningDriver driver("vizio-smartcast", Json{{"connection", {{"transport", "http"}, {"host", "127.0.0.1"}, {"port", tv.port()}}},
                                                 {"settings", Json::object()}});
    ASSERT_TRUE(driver.call("startPairing").ok);
    ASSERT_TRUE(driver.events.wait_log("Pairing started"));
    ASSERT_TRUE(driver.call("completePairing", {{"pin", "1234"}}).ok);
    expect_state(driver.events, {"pairing.authToken", {}, kVizioAuth});
    ASSERT_TRUE(driver.call("togglePower").ok);
    ASSERT_TRUE(tv.wait_requests(3));
    auto seen = tv.requests();
    EXPECT_EQ(seen[1].body, R"({"DEVICE_ID":"vorn-orchestrator","CHALLENGE_TYPE":1,"RESPONSE_VALUE":"1234","PAIRING_REQ_TOKEN":777001})");
    EXPECT_EQ(seen[2].header("auth"), kVizioAuth);
    EXPECT_FALSE(driver.events.has_log("777001"));
    EXPECT_FALSE(driver.events.has_log(kVizioAuth));
    for (auto& e : driver.events.errors()) ADD_FAILURE() << e.where << ": " << e.message;
}

// ---- unifi-protect

const std::string kProtectKey = "Zq-protect-key";
const DeviceReply kCamera = json_reply(
    R"({"id":"cam1","name":"Door","type":"UVC G4 Doorbell","lastMotion":1765900000000,"lastRing":1765900100000,"recordingSettings":{"mode":"detections"}})");

class ProtectDrivers : public ::testing::Test {
protected:
    void SetUp() override { trust_test_ca(); }
    ssl::context* console() { return &device_tls("server"); }
};

TEST_F(ProtectDrivers, PollsActionsAndFailures) {
    const Json settings = {{"apiKey", kProtectKey}, {"cameraId", "cam1"}};
    const std::vector<std::pair<std::string, std::string>> auth = {{"x-api-key", kProtectKey}, {"content-type", "application/json"}};
    const ExpectedRequest camera{"GET", "/proxy/protect/api/cameras/cam1", std::nullopt, auth};
    const std::vector<HttpRow> rows = {
        {"protect's first poll reports the last motion and ring, and the recording mode", "unifi-protect",
         routes({{"GET /proxy/protect/api/cameras/cam1", {kCamera}}}), settings, false, 1, 0, "", {}, {camera},
         {{"camera.recordingMode", {}, "detections"}},
         {{"motion", {{"cameraId", "cam1"}}}, {"ring", {{"cameraId", "cam1"}}}}, "", {}, "", kProtectKey, {}, {}, console()},
        {"protect lists the cameras", "unifi-protect",
         routes({{"GET /proxy/protect/api/cameras/cam1", {kCamera}},
                 {"GET /proxy/protect/api/bootstrap",
                  {json_reply(R"({"nvr":{"name":"UNVR"},"cameras":[{"id":"cam1","name":"Door","type":"UVC G4 Doorbell","state":"CONNECTED"}]})")}}}),
         settings, false, 1, 1, "discoverCameras", {}, {camera, {"GET", "/proxy/protect/api/bootstrap", std::nullopt, auth}},
         {{"discovery.cameras", {}, R"([{"id":"cam1","name":"Door","type":"UVC G4 Doorbell"}])"}}, {}, "", {}, "", kProtectKey, {}, {},
         console()},
        {"protect status light off", "unifi-protect",
         routes({{"GET /proxy/protect/api/cameras/cam1", {kCamera}}, {"PATCH /proxy/protect/api/cameras/cam1", {kCamera}}}), settings,
         false, 1, 1, "setStatusLight", {{"on", false}},
         {camera, {"PATCH", "/proxy/protect/api/cameras/cam1", R"({"ledSettings":{"isEnabled":false}})", auth}}, {}, {}, "", {},
         "failed", kProtectKey, {}, {}, console()},
        {"protect recording mode", "unifi-protect",
         routes({{"GET /proxy/protect/api/cameras/cam1", {kCamera}}, {"PATCH /proxy/protect/api/cameras/cam1", {kCamera}}}), settings,
         false, 1, 1, "setRecordingMode", {{"mode", "always"}},
         {camera, {"PATCH", "/proxy/protect/api/cameras/cam1", R"({"recordingSettings":{"mode":"always"}})", auth}}, {}, {}, "", {},
         "failed", kProtectKey, {}, {}, console()},
        {"protect chime answered 204", "unifi-protect",
         routes({{"GET /proxy/protect/api/cameras/cam1", {kCamera}},
                 {"POST /proxy/protect/api/cameras/cam1/talkback-session", {text_reply(204, "")}}}),
         settings, false, 1, 1, "playChime", {}, {camera, {"POST", "/proxy/protect/api/cameras/cam1/talkback-session", "{}", auth}}, {},
         {}, "", {}, "failed", kProtectKey, {}, {}, console()},
        {"protect refusing the key", "unifi-protect", routes({{"GET /proxy/protect/api/cameras/cam1", {status(401)}}}), settings, false,
         1, 0, "", {}, {camera}, {}, {}, "Poll failed: HTTP 401", {"camera.recordingMode"}, "", kProtectKey, {}, {}, console()},
        {"protect action refused", "unifi-protect",
         routes({{"GET /proxy/protect/api/cameras/cam1", {kCamera}}, {"PATCH /proxy/protect/api/cameras/cam1", {html(403)}}}),
         settings, false, 1, 1, "setRecordingMode", {{"mode", "never"}}, {camera, {"PATCH", "/proxy/protect/api/cameras/cam1"}}, {},
         {}, "setRecordingMode failed: HTTP 403", {}, "", kProtectKey, {}, {}, console()},
        {"protect console with an unknown self-signed certificate is not trusted", "unifi-protect",
         routes({{"GET /proxy/protect/api/cameras/cam1", {kCamera}}}), settings, false, 1, 0, "", {}, {}, {}, {},
         "Poll failed: fetch failed", {"camera.recordingMode"}, "", kProtectKey,
         [](const std::vector<DeviceRequest>& seen) { EXPECT_TRUE(seen.empty()); }, {}, self_signed()},
        {"protect that stops answering is given up on", "unifi-protect", [](const DeviceRequest&) { return silent(); }, settings, false,
         10, 0, "", {}, {camera}, {}, {}, "Poll failed: no answer within 10000 ms", {}, "", kProtectKey, {}, {}, console()},
    };
    for (auto& row : rows) run_http_row(row);
}

// Later polls with the same times report nothing new; a new motion time is one more event.
TEST_F(ProtectDrivers, OnlyNewTimesAreEvents) {
    auto polls = std::make_shared<std::atomic<int>>(0);
    HttpDevice console_device(
        [polls](const DeviceRequest&) {
            int n = (*polls)++;
            return json_reply(R"({"id":"cam1","lastMotion":)" + std::string(n < 3 ? "100" : "200") +
                              R"(,"lastRing":null,"recordingSettings":{"mode":"always"}})");
        },
        console());
    FastClock fast(20);
    RunningDriver driver("unifi-protect", Json{{"connection", {{"transport", "http"}, {"host", console_device.host()}}},
                                               {"settings", {{"apiKey", kProtectKey}, {"cameraId", "cam1"}}}});
    ASSERT_TRUE(console_device.wait_requests(3));
    EXPECT_EQ(driver.events.emitted("motion").size(), 1u);
    ASSERT_TRUE(console_device.wait_requests(5));
    EXPECT_EQ(driver.events.emitted("motion").size(), 2u);
    EXPECT_TRUE(driver.events.emitted("ring").empty());
    for (auto& e : driver.events.errors()) ADD_FAILURE() << e.where << ": " << e.message;
}

}  // namespace
}  // namespace vorn::drivers_test
