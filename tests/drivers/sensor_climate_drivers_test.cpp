// The local HTTP drivers for sensors, climate and irrigation against loopback HTTP devices: the
// requests each sends, its replies turned into states, error statuses, HTML where JSON belongs,
// devices that drop or stop answering, and the Rain Bird tunnel decrypted with the test's own AES.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>

#include "tests/drivers/support/http_rows.hpp"

namespace vorn::drivers_test {
namespace {

using Shape = DeviceReply::Shape;

// Returns raw digest bytes, not hex: 32 for SHA-256, 16 for MD5. The string is built with the size
// OpenSSL reports, since a digest may contain zero bytes that would cut off a string read as C
// text.
std::string digest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), size);
}

// Two lower-case digits for each byte, so 0xAF becomes "af" and a 16-byte MD5 becomes 32
// characters. The case matters: the OpenSprinkler rows compare the request text that carries this
// hash.
std::string to_hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that a byte of 0x80 or more gives an index from 0 to 15; as
    // a signed char, its shift could come out negative and read before the table.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// AES-256-CBC without padding, either way.
std::string aes_cbc(const std::string& key, const std::string& iv, const std::string& data, bool encrypt) {
    // The key must be 32 bytes and the IV 16, and data must be whole 16-byte blocks, as nothing is
    // padded here. rainbird_open checks the length before it calls, and rainbird_seal pads the
    // text with zeros.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                      reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0);
    // Has to follow the init call, which sets the context up. With padding left on, encryption
    // would add a block of its own after the zero-padded text, and decryption would hold back the
    // last block and check it for padding bytes that are not there.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // One block more than the input, the most an update may write beyond what it is given. The
    // string is cut to the real size once both lengths are known.
    std::string out(data.size() + 16, '\0');
    int n = 0, tail = 0;
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                     reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    // Writes after the n bytes of the update. With padding off and whole blocks there is nothing
    // left to write, so tail stays 0 and the result is as long as the input.
    EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n + tail);
    return out;
}

// ---- a Rain Bird LNK module: SHA-256 of the text | IV | AES-256-CBC of the text padded with zeros

const std::string kRainBirdPassword = "Zq-rainbird-pass";

// The SHA-256 digest is exactly the 32 bytes an AES-256 key takes. Sealing and opening both use
// it, and the driver under test has to reach the same key from the password in its settings.
std::string rainbird_key() { return digest(EVP_sha256(), kRainBirdPassword); }

// Opens a body laid out as hash in bytes 0 to 31, IV in 32 to 47 and ciphertext from 48. Failures
// come back as something other than an object: null for an impossible length, a text for a wrong
// hash, a discarded value for bad JSON. Callers therefore test is_object() before they read
// fields.
Json rainbird_open(const std::string& body) {
    // Comes before the substr calls, which throw when they start past the end of the body. 80
    // bytes pass, as 80 - 48 = 32 is two blocks; 22 bytes or 50 do not.
    if (body.size() < 48 || (body.size() - 48) % 16 != 0) return nullptr;
    std::string plain = aes_cbc(rainbird_key(), body.substr(32, 16), body.substr(48), false);
    // Strips the zero padding. If the plaintext is all zeros or empty, find_last_not_of gives
    // npos, and npos + 1 wraps to 0, which leaves an empty text.
    std::string text = plain.substr(0, plain.find_last_not_of('\0') + 1);
    // Unpadded CBC decrypts without complaint under a wrong key and yields noise, so this
    // comparison is what shows that the key, the IV and the text belong together.
    if (body.substr(0, 32) != digest(EVP_sha256(), text)) return "hash of the text does not match";
    // The false turns exceptions off: text that is not JSON gives a discarded value, and a
    // malformed request fails a test's check instead of throwing inside the device's responder.
    return Json::parse(text, nullptr, false);
}

std::string rainbird_seal(const std::string& text) {
    std::string iv(16, '\0');
    // A fresh IV for each answer, so sealing the same text twice gives different bytes. It travels
    // unencrypted in front of the ciphertext, because the reader needs it to decrypt.
    RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16);
    // Fills up to the next multiple of 16: 40 bytes get 8 zeros. The outer % 16 keeps a text of 48
    // bytes as it is, where 16 - 0 would otherwise add a whole block.
    std::string padded = text + std::string((16 - text.size() % 16) % 16, '\0');
    // The hash covers the text before padding, which matches rainbird_open, where the zeros are
    // stripped before hashing.
    return digest(EVP_sha256(), text) + iv + aes_cbc(rainbird_key(), iv, padded, true);
}

// Answers each SIP command with the hex data `answers` gives for it.
HttpDevice::Responder rainbird_module(std::map<std::string, std::string> answers) {
    // The map is captured by copy, so the responder stays valid after this function has returned.
    return [answers](const DeviceRequest& req) {
        Json call = rainbird_open(req.body);
        // A request that does not open counts as the empty command. It still gets a sealed answer,
        // and the fault shows up later, when the row's check opens the same request again.
        std::string data = call.is_object() ? call["params"].value("data", "") : "";
        // An exact text match, upper and lower case included: "3F00" is found and "3f00" would not
        // be. A command without an entry is answered with "00" and the command itself, so
        // stopAll's "40" against an empty map gives "0040", which the row expects the driver to
        // report as refused.
        auto found = answers.find(data);
        Json answer = {{"jsonrpc", "2.0"}, {"id", call.is_object() ? call["id"] : Json(0)},
                       {"result", {{"length", 2}, {"data", found == answers.end() ? "00" + data : found->second}}}};
        // The HTTP status is 200 even for a refused command: the refusal is in the encrypted text,
        // so the driver must decrypt the answer to learn of it.
        return DeviceReply{200, rainbird_seal(answer.dump()), "application/octet-stream"};
    };
}

// The tunnelled SIP command of each request, read with the test's own decryption.
std::vector<Json> rainbird_calls(const std::vector<DeviceRequest>& requests) {
    // One entry for each request, in order, even for those that do not open, so that index i here
    // is still request i.
    std::vector<Json> calls;
    for (auto& r : requests) calls.push_back(rainbird_open(r.body));
    return calls;
}

// ---- devices

// Answers by path; anything else 404.
HttpDevice::Responder by_path(std::map<std::string, DeviceReply> replies) {
    return [replies](const DeviceRequest& req) {
        // The path is matched whole and without its query: the entry "/js" has to answer
        // "/js?pw=...", and the rows give the query only in the requests they expect.
        auto found = replies.find(req.path);
        return found == replies.end() ? text_reply(404, "not found") : found->second;
    };
}

// The first request gets `first`, every later one `rest`.
HttpDevice::Responder first_then(DeviceReply first, DeviceReply rest) {
    // Copies of the lambda share this one counter through the pointer; an atomic captured by value
    // would make the lambda impossible to copy. It is never set back, so a responder gives its
    // first answer once in its life.
    auto count = std::make_shared<std::atomic<int>>(0);
    return [=](const DeviceRequest&) { return (*count)++ == 0 ? first : rest; };
}

// The first request's answer is held back until the row lets it go (a slow reading); every other
// request is answered by `rest`.
HttpDevice::Responder first_held_then(DeviceReply first, HttpDevice::Responder rest) {
    auto count = std::make_shared<std::atomic<int>>(0);
    // The increment returns the old value, so exactly one request sees 0, even if several are
    // answered at once. That request never reaches `rest`, so any state kept there starts with the
    // second one.
    return [=](const DeviceRequest& req) { return (*count)++ == 0 ? later(first) : rest(req); };
}

// A command while the reading at connect waits for its answer: the driver's poll and that
// reading's time limit are all the timers left once the command's answers are handled.
const HeldRelease kAfterCommand = {.after = 0, .timers = 2};

// The rows pass the number of requests the command itself makes: 2 for daikin, which reads the
// control set again before it changes it, and 1 for the thermostats, which post straight away. The
// timer count stays that of kAfterCommand.
HeldRelease after_requests(std::size_t count) {
    HeldRelease release = kAfterCommand;
    release.after = count;
    return release;
}

// The shape is what counts here, not the status: the row that uses it expects the driver to give
// up by its own time limit of 10000 ms.
DeviceReply silent() { return DeviceReply{200, "", "application/json", Shape::Silent}; }

// Holds no pm25 field. The first awair row depends on that, as it names air.pm25 as the state a
// reading without the field leaves untouched.
const std::string kAwairReading = R"({"timestamp":"2026-12-17T10:00:00.000Z","score":88,"dew_point":9.1,"temp":21.5,"humid":40.2,"co2":612,"voc":120})";
const std::string kVitals =
    R"({"contactor_closed":true,"vehicle_connected":true,"session_s":120,"grid_v":242.1,"vehicle_current_a":31.8,"pcba_temp_c":41.5,"session_energy_wh":1234.5,"evse_state":11})";
// The expected change requests repeat pow, mode, stemp, shum, f_rate and f_dir from this text,
// with the one changed value put in; adv and dt1 are not sent back. As a state, stemp=22.0 reads
// as the number 22, while powerOff sends it back as the text "22.0".
const std::string kDaikinControl = "ret=OK,pow=1,mode=3,adv=,stemp=22.0,shum=0,dt1=25.0,f_rate=A,f_dir=0";
const std::string kDaikinSensors = "ret=OK,htemp=24.5,hhum=-,otemp=12.0,err=0,cmpfreq=0";
const std::string kDaikinSet = "/aircon/set_control_info";

DeviceReply daikin_text(const std::string& text) { return text_reply(200, text); }

std::string md5_hex(const std::string& text) { return to_hex(digest(EVP_md5(), text)); }

const std::string kSprinklerPassword = "Zq-sprinkler-pass";

// Most rows fill HttpRow by position, so a field added or moved in the middle of that struct
// shifts their values; the slow-reading rows name their fields. Responders are made with the
// table, counters included, so a row is good for one run only.
TEST(SensorClimateDrivers, ReadingsCommandsAndFailures) {
    // The device gets the password as an MD5 in hex, never as plain text, and each expected
    // OpenSprinkler request has it as the first query parameter.
    const std::string pw = "pw=" + md5_hex(kSprinklerPassword);
    const Json sprinkler_settings = {{"password", kSprinklerPassword}};
    const std::vector<HttpRow> rows = {
        // ---- awair
        {"awair reads the latest air data; no pm25 leaves it untouched", "awair", by_path({{"/air-data/latest", json_reply(kAwairReading)}}),
         {}, false, 1, 0, "", {},
         {{"GET", "/air-data/latest"}},
         {{"air.score", {}, 88}, {"air.temp", {}, 21.5}, {"air.humidity", {}, 40.2}, {"air.co2", {}, 612}, {"air.voc", {}, 120}},
         {}, "", {"air.pm25"}},
        {"awair answering HTML instead of JSON", "awair", by_path({{"/air-data/latest", text_reply(200, "<html><body>Local API off</body></html>", "text/html")}}),
         {}, false, 1, 0, "", {}, {{"GET", "/air-data/latest"}}, {}, {}, "Refresh failed: ", {"air.score"}},
        {"awair answering without end is cut off", "awair",
         by_path({{"/air-data/latest", DeviceReply{200, "{\"score\":\"" + std::string(200000, '9') + "\"}", "application/json", Shape::Chunked}}}),
         {}, false, 1, 0, "", {}, {{"GET", "/air-data/latest"}}, {}, {}, "Refresh failed: reply is over 65536 bytes", {"air.score"}},
        {"awair that stops answering is given up on", "awair", [](const DeviceRequest&) { return silent(); },
         {}, false, 500, 0, "", {}, {{"GET", "/air-data/latest"}}, {}, {}, "Refresh failed: no answer within 10000 ms"},

        // ---- enphase-envoy
        {"envoy reads production with the bearer token, answered in chunks", "enphase-envoy",
         by_path({{"/api/v1/production",
                   DeviceReply{200, R"({"wattHoursToday":5120,"wattHoursSevenDays":40100,"wattHoursLifetime":9876543,"wattsNow":2310})",
                               "application/json", Shape::Chunked}}}),
         {{"token", "Zq-envoy-token"}}, false, 1, 0, "", {},
         {{"GET", "/api/v1/production", std::nullopt, {{"authorization", "Bearer Zq-envoy-token"}}}},
         {{"power.now", {}, 2310}, {"energy.today", {}, 5120}, {"energy.lifetime", {}, 9876543}},
         {}, "", {}, "", "Zq-envoy-token"},
        {"envoy refusing the token", "enphase-envoy", [](const DeviceRequest&) { return text_reply(401, "Unauthorized"); },
         {{"token", "Zq-envoy-token"}}, false, 1, 0, "", {}, {{"GET", "/api/v1/production"}}, {}, {},
         "Refresh failed: HTTP 401", {"power.now"}, "", "Zq-envoy-token"},

        // ---- tesla-wall-connector
        {"wall connector vitals, after an error status that ends a reading quietly", "tesla-wall-connector",
         first_then(text_reply(503, "starting"), json_reply(kVitals)), {}, false, 100, 0, "", {},
         {{"GET", "/api/1/vitals"}, {"GET", "/api/1/vitals"}},
         {{"vehicleConnected", {}, true}, {"contactorClosed", {}, true}, {"vehicleCurrentA", {}, 31.8}, {"gridV", {}, 242.1},
          {"sessionEnergyWh", {}, 1234.5}, {"pcbaTempC", {}, 41.5}, {"evseState", {}, 11}},
         {}, "", {}, "503"},

        // ---- daikin
        {"daikin reads control and sensor info", "daikin",
         by_path({{"/aircon/get_control_info", daikin_text(kDaikinControl)}, {"/aircon/get_sensor_info", daikin_text(kDaikinSensors)}}),
         {}, false, 1, 0, "", {},
         {{"GET", "/aircon/get_control_info"}, {"GET", "/aircon/get_sensor_info"}},
         {{"power", {}, true}, {"targetTemp", {}, 22}, {"mode", {}, "3"}, {"roomTemp", {}, 24.5}}},
        {"daikin sends the whole control set with the new temperature", "daikin",
         by_path({{"/aircon/get_control_info", daikin_text(kDaikinControl)}, {"/aircon/get_sensor_info", daikin_text(kDaikinSensors)},
                  {kDaikinSet, daikin_text("ret=OK,adv=")}}),
         {}, false, 1, 2, "setTemperature", {{"temp", 23.5}},
         {{"GET", "/aircon/get_control_info"}, {"GET", "/aircon/get_sensor_info"}, {"GET", "/aircon/get_control_info"},
          {"GET", kDaikinSet + "?pow=1&mode=3&stemp=23.5&shum=0&f_rate=A&f_dir=0"}}},
        {"daikin refusing a change with ret=PARAM NG", "daikin",
         by_path({{"/aircon/get_control_info", daikin_text(kDaikinControl)}, {"/aircon/get_sensor_info", daikin_text(kDaikinSensors)},
                  {kDaikinSet, daikin_text("ret=PARAM NG")}}),
         {}, false, 1, 2, "powerOff", {},
         {{"GET", "/aircon/get_control_info"}, {"GET", "/aircon/get_sensor_info"}, {"GET", "/aircon/get_control_info"},
          {"GET", kDaikinSet + "?pow=0&mode=3&stemp=22.0&shum=0&f_rate=A&f_dir=0"}},
         {}, {}, "powerOff failed: adapter answered ret=PARAM NG"},
        {"daikin mode outside the list is refused before anything is sent", "daikin",
         by_path({{"/aircon/get_control_info", daikin_text(kDaikinControl)}, {"/aircon/get_sensor_info", daikin_text(kDaikinSensors)}}),
         {}, false, 1, 2, "setMode", {{"mode", "5"}},
         {{"GET", "/aircon/get_control_info"}, {"GET", "/aircon/get_sensor_info"}}, {}, {}, "setMode failed: mode must be one of"},
        {"daikin adapter that drops the connection", "daikin", [](const DeviceRequest&) { return DeviceReply{200, "", "", Shape::Close}; },
         {}, false, 1, 0, "", {}, {{"GET", "/aircon/get_control_info"}}, {}, {}, "Refresh failed: fetch failed", {"power"}},

        {.name = "daikin command during a slow reading reads once more", .driver = "daikin",
         .device = first_held_then(daikin_text(kDaikinControl),
                                   [set = std::make_shared<std::atomic<bool>>(false)](const DeviceRequest& req) {
                                       // Until the change arrives, control readings say 22.0,
                                       // which is what the command's own reading gets; afterwards
                                       // they say 23.5. The reading held since connect also says
                                       // 22.0, so the expected 23.5 can only come from a reading
                                       // made after the change.
                                       if (req.path == kDaikinSet) *set = true;
                                       if (req.path == "/aircon/get_sensor_info") return daikin_text(kDaikinSensors);
                                       if (req.path == kDaikinSet) return daikin_text("ret=OK,adv=");
                                       // Reached by the control readings, as the sensor and change
                                       // paths have returned above. The flag is set before the
                                       // change is answered, so a reading sent after that answer
                                       // cannot see the old temperature.
                                       return daikin_text(*set ? "ret=OK,pow=1,mode=3,stemp=23.5,shum=0,f_rate=A,f_dir=0" : kDaikinControl);
                                   }),
         .at_connect = 1, .action = "setTemperature", .params = {{"temp", 23.5}},
         .requests = {{"GET", "/aircon/get_control_info"}, {"GET", "/aircon/get_control_info"}, {"GET", "*"},
                      {"GET", "/aircon/get_sensor_info"}, {"GET", "/aircon/get_control_info"}, {"GET", "/aircon/get_sensor_info"}},
         .states = {{"targetTemp", {}, 23.5}},
         .release = after_requests(2)},

        // ---- radio-thermostat
        {"radio thermostat reading; a mode beyond 3 reads off", "radio-thermostat",
         by_path({{"/tstat", json_reply(R"({"temp":71.5,"tmode":7,"fmode":0,"override":0,"hold":0,"t_heat":68.0})")}}),
         {}, false, 1, 0, "", {}, {{"GET", "/tstat"}},
         {{"climate.currentTemp", {}, 71.5}, {"climate.mode", {}, "off"}, {"climate.heatSetpoint", {}, 68.0}},
         {}, "", {"climate.coolSetpoint"}},
        {"radio thermostat heat setpoint as a JSON text body", "radio-thermostat",
         by_path({{"/tstat", json_reply(R"({"success": 0})")}}), {}, false, 1, 1, "setHeatSetpoint", {{"value", 69}},
         {{"GET", "/tstat"}, {"POST", "/tstat", R"({"t_heat":69})", {{"content-type", "text/plain;charset=UTF-8"}}}}},
        {"radio thermostat mode by name", "radio-thermostat", by_path({{"/tstat", json_reply(R"({"success": 0})")}}), {}, false, 1, 1,
         "setMode", {{"mode", "cool"}}, {{"GET", "/tstat"}, {"POST", "/tstat", R"({"tmode":2})"}}},
        {"radio thermostat refuses a mode it has not", "radio-thermostat", by_path({{"/tstat", json_reply(R"({"success": 0})")}}), {},
         false, 1, 1, "setMode", {{"mode", "eco"}}, {{"GET", "/tstat"}}, {}, {}, "Command failed: mode must be one of"},
        {"radio thermostat answering an error", "radio-thermostat",
         [](const DeviceRequest& req) { return req.method == "POST" ? json_reply(R"({"error": -1})") : json_reply("{}"); }, {}, false, 1, 1,
         "setCoolSetpoint", {{"value", 75}}, {{"GET", "/tstat"}, {"POST", "/tstat", R"({"t_cool":75})"}}, {}, {},
         "Command failed: thermostat answered error -1"},

        {.name = "radio thermostat command during a slow reading reads once more", .driver = "radio-thermostat",
         .device = first_held_then(json_reply(R"({"temp":71.5,"tmode":1,"t_heat":68.0})"),
                                   [](const DeviceRequest& req) {
                                       // No flag is needed as for daikin: the held request is the
                                       // only GET before the POST, so a GET that gets here comes
                                       // after the change and may report 69.0 at once. The held
                                       // answer still says 68.0.
                                       return json_reply(req.method == "POST" ? R"({"success": 0})" : R"({"temp":71.5,"tmode":1,"t_heat":69.0})");
                                   }),
         .at_connect = 1, .action = "setHeatSetpoint", .params = {{"value", 69}},
         .requests = {{"GET", "/tstat"}, {"POST", "/tstat"}, {"GET", "/tstat"}},
         .states = {{"climate.heatSetpoint", {}, 69.0}},
         .release = after_requests(1)},

        // ---- venstar
        {"venstar heat setpoint before any reading keeps a 4 degree gap", "venstar",
         by_path({{"/query/info", text_reply(500, "busy")}, {"/control", json_reply(R"({"success":true})")}}), {}, false, 1, 1,
         "setHeatSetpoint", {{"value", 68}},
         {{"GET", "/query/info"},
          {"POST", "/control", "heattemp=68&cooltemp=72", {{"content-type", "application/x-www-form-urlencoded"}}}}},
        {"venstar cool setpoint keeps the heat setpoint last read", "venstar",
         by_path({{"/query/info", json_reply(R"({"name":"Hall","mode":1,"spacetemp":70,"heattemp":66,"cooltemp":75})")},
                  {"/control", json_reply(R"({"success":true})")}}),
         {}, false, 1, 1, "setCoolSetpoint", {{"value", 76}},
         {{"GET", "/query/info"}, {"POST", "/control", "heattemp=66&cooltemp=76"}},
         {}, {}, "", {}, "", "", nullptr,
         {{"climate.currentTemp", {}, 70}, {"climate.mode", {}, "heat"}, {"climate.heatSetpoint", {}, 66}, {"climate.coolSetpoint", {}, 75}}},
        {"venstar refusing a change", "venstar",
         by_path({{"/query/info", json_reply(R"({"mode":0,"spacetemp":70,"heattemp":66,"cooltemp":75})")},
                  {"/control", json_reply(R"({"error":true,"reason":"setpoints too close"})")}}),
         {}, false, 1, 1, "setMode", {{"mode", "auto"}}, {{"GET", "/query/info"}, {"POST", "/control", "mode=3"}}, {}, {},
         "Command failed: thermostat refused: setpoints too close"},

        {.name = "venstar command during a slow reading reads once more", .driver = "venstar",
         .device = first_held_then(json_reply(R"({"mode":1,"spacetemp":70,"heattemp":66,"cooltemp":75})"),
                                   [](const DeviceRequest& req) {
                                       // The held reading has 66 and 75, but the driver has not
                                       // seen it when the command runs, so it sends 68 and 68 + 4
                                       // = 72 instead of keeping 75. The later reading reports
                                       // that pair.
                                       return json_reply(req.path == "/control" ? R"({"success":true})"
                                                                                : R"({"mode":1,"spacetemp":70,"heattemp":68,"cooltemp":72})");
                                   }),
         .at_connect = 1, .action = "setHeatSetpoint", .params = {{"value", 68}},
         .requests = {{"GET", "/query/info"}, {"POST", "/control", "heattemp=68&cooltemp=72"}, {"GET", "/query/info"}},
         .states = {{"climate.heatSetpoint", {}, 68}},
         .release = after_requests(1)},

        // ---- opensprinkler
        {"opensprinkler running flags as a bitmask", "opensprinkler", by_path({{"/js", json_reply(R"({"sn":[1,0,1],"nstations":3})")}}),
         sprinkler_settings, false, 1, 0, "", {}, {{"GET", "/js?" + pw}}, {{"stationBitmask", {}, 5}}, {}, "", {}, "", kSprinklerPassword},
        {"opensprinkler starts a station for the default time", "opensprinkler",
         by_path({{"/js", json_reply(R"({"sn":[0,0,0]})")}, {"/cm", json_reply(R"({"result":1})")}}), sprinkler_settings, false, 1, 1,
         "startZone", {{"station", 2}}, {{"GET", "/js?" + pw}, {"GET", "/cm?" + pw + "&sid=2&en=1&t=300"}}},
        {"opensprinkler rain delay refused for a wrong password", "opensprinkler",
         by_path({{"/js", json_reply(R"({"result":2})")}, {"/cv", json_reply(R"({"result":2})")}}), sprinkler_settings, false, 1, 1,
         "setRainDelay", {{"hours", 24}}, {{"GET", "/js?" + pw}, {"GET", "/cv?" + pw + "&rd=24"}}, {}, {},
         "setRainDelay failed: device answered result 2", {}, "", kSprinklerPassword},
        {"opensprinkler refuses a run beyond 18 hours", "opensprinkler", by_path({{"/js", json_reply(R"({"sn":[0]})")}}),
         sprinkler_settings, false, 1, 1, "startZone", {{"station", 0}, {"seconds", 90000}}, {{"GET", "/js?" + pw}}, {}, {},
         "startZone failed: seconds must be a whole number from 1 to 64800"},
    };
    // A fatal failure inside run_http_row only leaves that function; the macro makes it end the
    // test too, so the rows after a broken one do not run.
    for (auto& row : rows) ASSERT_NO_FATAL_FAILURE(run_http_row(row));
}

// The Rain Bird tunnel: each SIP command goes as a JSON-RPC call encrypted under the password's
// SHA-256, and the answers come back the same way.
TEST(SensorClimateDrivers, RainBirdTunnel) {
    const Json settings = {{"password", kRainBirdPassword}};
    // Makes a row's check of what was sent: the expected commands in hex, in order. The list is
    // captured by copy because the check runs long after this call. The inner lambda must return
    // void, as the ASSERT macros leave it with a plain return.
    auto calls_hold = [](std::vector<std::string> data) {
        return [data](const std::vector<DeviceRequest>& requests) {
            auto calls = rainbird_calls(requests);
            // Guards the indexing below against too few requests. Requests beyond the listed
            // commands do not fail this check.
            ASSERT_GE(calls.size(), data.size());
            for (std::size_t i = 0; i < data.size(); ++i) {
                // Stops before fields are read from something that is no object; the message shows
                // what rainbird_open gave instead, such as its text about the hash.
                ASSERT_TRUE(calls[i].is_object()) << "request " << i << " does not decrypt: " << calls[i].dump();
                EXPECT_EQ(calls[i]["jsonrpc"], "2.0");
                EXPECT_EQ(calls[i]["method"], "tunnelSip");
                // Only the type is checked, so the driver may number its calls as it likes;
                // rainbird_module sends the same id back.
                EXPECT_TRUE(calls[i]["id"].is_number());
                EXPECT_EQ(calls[i]["params"]["data"], data[i]);
                // The length counts bytes, and each byte is two hex digits: "390000030a" has 10
                // characters and must be sent with length 5.
                EXPECT_EQ(calls[i]["params"]["length"], data[i].size() / 2);
            }
        };
    };
    // The body is left open here because it is encrypted and cannot be compared as text;
    // calls_hold decrypts it and checks the command.
    const ExpectedRequest stick = {"POST", "/stick", std::nullopt, {{"content-type", "application/octet-stream"}}};
    // Zone states are the hex answers read as numbers: 3F is 63 and 04 is 4. The two bad answers
    // fail at different steps: 32 + 16 + 32 = 80 bytes is a possible length, so the driver gets as
    // far as parsing, while the 22 bytes of HTML are refused for their size.
    const std::vector<HttpRow> rows = {
        {"start zone 3 for the default 10 minutes", "rainbird", rainbird_module({{"390000030a", "0139"}}), settings, false, 1, 0,
         "startZone", {{"zone", 3}}, {stick}, {}, {}, "", {}, "startZone failed", kRainBirdPassword, calls_hold({"390000030a"})},
        {"refresh reads the available and the running zones", "rainbird",
         rainbird_module({{"0300", "83000000003F"}, {"3F00", "BF0000000004"}}), settings, false, 1, 0, "refresh", {}, {stick, stick},
         {{"availableZones", {}, 63}, {"activeZones", {}, 4}}, {}, "", {}, "", kRainBirdPassword, calls_hold({"0300", "3F00"})},
        {"a refused command is a failure", "rainbird", rainbird_module({}), settings, false, 1, 0, "stopAll", {}, {stick}, {}, {},
         "stopAll failed: controller refused the command", {}, "", kRainBirdPassword, calls_hold({"40"})},
        {"an answer that does not decrypt to JSON", "rainbird",
         [](const DeviceRequest&) { return DeviceReply{200, std::string(32, 'h') + std::string(16, 'i') + std::string(32, 'c'), "application/octet-stream"}; },
         settings, false, 1, 0, "refresh", {}, {stick}, {}, {}, "refresh failed: JSON.parse", {"availableZones"}, "", kRainBirdPassword},
        {"an answer too short to hold an IV", "rainbird", [](const DeviceRequest&) { return text_reply(200, "<html>Forbidden</html>", "text/html"); },
         settings, false, 1, 0, "stopAll", {}, {stick}, {}, {}, "stopAll failed: reply of 22 bytes is not an encrypted answer"},
    };
    // These responders keep no counters, so the rows do not depend on their order.
    for (auto& row : rows) ASSERT_NO_FATAL_FAILURE(run_http_row(row));
}

}  // namespace
}  // namespace vorn::drivers_test
