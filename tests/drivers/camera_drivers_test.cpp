// The camera, recorder and door station drivers against loopback HTTP devices: Digest sign-ins
// whose answers are recomputed here, Basic and address logins, the requests each action sends,
// event stream lines turned into events, error replies, and devices that stop answering.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <map>
#include <regex>

#include "tests/drivers/support/http_rows.hpp"

namespace vorn::drivers_test {
namespace {

using Shape = DeviceReply::Shape;
using Check = std::function<void(const std::vector<DeviceRequest>&)>;

// The digest is written as lowercase hex, high half of a byte first, so 0x4E becomes "4e". MD5
// yields 16 bytes, hence 32 characters. The case matters: these strings are hashed again as text
// in digest_signed and compared character by character with what the driver sent.
std::string md5_hex(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out, &size, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < size; ++i) hex += "0123456789abcdef"[out[i] >> 4], hex += "0123456789abcdef"[out[i] & 0xF];
    return hex;
}

std::string base64(const std::string& bytes) {
    // Three bytes become four characters, with the last group rounded up, and EVP_EncodeBlock also
    // writes a closing NUL, hence the extra byte. "admin:" with a 12-character password is 18
    // bytes, so 4 * (20 / 3) + 1 = 25.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL. Without this cut the string would keep it and no
    // longer equal a header value.
    out.resize(n);
    return out;
}

// Splits a Digest header into its name=value fields. The leading word "Digest" has no equals sign
// after it and so matches nothing; if a name occurs twice, the later value wins.
std::map<std::string, std::string> auth_fields(const std::string& header) {
    std::map<std::string, std::string> fields;
    // Group 2 is a quoted value, which may hold commas and spaces; group 3 is a bare one such as
    // nc=00000001, ending at a comma or blank. Testing whether group 2 matched, rather than
    // whether it is empty, keeps an empty quoted value apart from a bare one.
    std::regex pair(R"re((\w+)=(?:"([^"]*)"|([^,\s]*)))re");
    for (std::sregex_iterator it(header.begin(), header.end(), pair), end; it != end; ++it)
        fields[(*it)[1].str()] = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
    return fields;
}

// One set of values feeds both sides of a sign-in: challenge() builds the device's 401 header from
// it, and digest_signed() recomputes the expected answer from it. A row must therefore use the
// same Login in both places.
struct Login {
    std::string user, password, realm, nonce;
    bool qop = true;  // the challenge offers "auth,auth-int"
    // Left empty, it is neither put in the challenge nor looked for in the answer.
    std::string opaque;
};

// The challenge a device with this login sends with its 401.
std::string challenge(const Login& l) {
    std::string text = "Digest realm=\"" + l.realm + "\", ";
    // Whether qop is offered decides which of the two response formulas digest_signed expects.
    if (l.qop) text += "qop=\"auth,auth-int\", ";
    text += "nonce=\"" + l.nonce + "\"";
    if (!l.opaque.empty()) text += ", opaque=\"" + l.opaque + "\"";
    return text;
}

// Answers requests without credentials with 401 and the challenge, the others with `signed_in`.
HttpDevice::Responder signs_in(const std::string& www_authenticate, HttpDevice::Responder signed_in) {
    // The captures are copies because the returned responder outlives the arguments. It tests just
    // for the presence of an Authorization header, not its value, so a wrong answer still reaches
    // signed_in; the row's own check has to judge the credentials. A sign-in thus takes two
    // requests, which is why such rows list the same request twice.
    return [=](const DeviceRequest& req) {
        if (req.header("authorization").empty())
            return DeviceReply{401, "<html>Unauthorized</html>", "text/html", Shape::Whole, true, {{"WWW-Authenticate", www_authenticate}}};
        return signed_in(req);
    };
}

// Request `index` carries a Digest answer to the challenge of `l`, recomputed here (RFC 2617, MD5).
Check digest_signed(std::size_t index, const Login& l) {
    // The index counts from zero over what the device received. It is 1 when the first request
    // drew the challenge, and 2 for the Dahua door release, where the event stream request comes
    // before both.
    return [=](const std::vector<DeviceRequest>& requests) {
        // Stops here if the request never came, since indexing the vector would then run past its
        // end.
        ASSERT_GT(requests.size(), index);
        const auto& req = requests[index];
        std::string header = req.header("authorization");
        // A search fixed to position 0 compares to 0 only if the header starts with the scheme
        // name, so a Basic answer fails here.
        ASSERT_EQ(header.rfind("Digest ", 0), 0u) << header;
        auto f = auth_fields(header);
        EXPECT_EQ(f["username"], l.user);
        EXPECT_EQ(f["realm"], l.realm);
        EXPECT_EQ(f["nonce"], l.nonce);
        // The uri field has to be the full target with its query, because the same text goes into
        // ha2 below. Signing the bare path would give another hash.
        EXPECT_EQ(f["uri"], req.target);
        std::string ha1 = md5_hex(l.user + ":" + l.realm + ":" + l.password);
        std::string ha2 = md5_hex(req.method + ":" + req.target);
        // With qop the nonce count, client nonce and chosen qop enter the hash between nonce and
        // ha2; without it the response is made of ha1, nonce and ha2 alone.
        if (l.qop) {
            // Of the offered "auth,auth-int" the driver must pick auth and send it unquoted. The
            // count is eight digits and stands at 1, as this is the first answer to the nonce.
            EXPECT_NE(header.find(", qop=auth, nc=00000001, cnonce=\""), std::string::npos) << header;
            EXPECT_TRUE(std::regex_match(f["cnonce"], std::regex("[0-9a-f]{16}"))) << f["cnonce"];
            // The client nonce is the driver's own choice, so it is read back from the header; the
            // other parts come from the Login and the request.
            EXPECT_EQ(f["response"], md5_hex(ha1 + ":" + l.nonce + ":00000001:" + f["cnonce"] + ":auth:" + ha2));
        } else {
            // The three counts are added so that one stray field is enough to fail. Looking the
            // fields up with [] would instead add empty entries to the map.
            EXPECT_EQ(f.count("qop") + f.count("nc") + f.count("cnonce"), 0u) << header;
            EXPECT_EQ(f["response"], md5_hex(ha1 + ":" + l.nonce + ":" + ha2));
        }
        // The opaque value has to come back unchanged.
        if (!l.opaque.empty()) EXPECT_EQ(f["opaque"], l.opaque);
    };
}

// For actions the driver must turn down before sending, such as an Akuvox door number of 3.
Check no_requests() {
    return [](const std::vector<DeviceRequest>& requests) { EXPECT_TRUE(requests.empty()) << describe(requests); };
}

// The total must equal count exactly, fewer being as wrong as more. With a count of 1 the Dahua
// event stream's own request is the one allowed.
Check requests_beyond(std::size_t count) {
    return [count](const std::vector<DeviceRequest>& requests) { EXPECT_EQ(requests.size(), count) << describe(requests); };
}

DeviceReply ok_text(std::string body = "OK") { return text_reply(200, std::move(body)); }
DeviceReply html_500() { return text_reply(500, "<html><body>Internal Server Error</body></html>", "text/html"); }
// Used in two ways: as a device that stops answering, where the row expects "no answer within",
// and as an event stream that is held open without saying anything.
DeviceReply silent() { return DeviceReply{200, "", "text/plain", Shape::Silent}; }

// ---- hikvision

const Login kHikvision{"admin", "Hk-secret-71", "IP Camera(C1234)", "4e05eb861e243228b16a85a9", true, "op-5a"};
// Shared by both requests of the sign-in row, since the repeated request must carry the body again
// and not just the credentials.
const std::string kMotionOn = "<MotionDetection><enabled>true</enabled></MotionDetection>";

// The rows cover both challenge schemes, a server error, a silent recorder and a login that is
// turned down. The disable row sets no channel and expects 1 in the path, while the first row sets
// 2.
TEST(CameraDrivers, Hikvision) {
    const Json login = {{"password", kHikvision.password}};  // the user name defaults to admin
    const std::string motion_path = "/ISAPI/System/Video/inputs/channels/2/motionDetection";
    const std::vector<HttpRow> rows = {
        {.name = "Digest sign-in turns motion detection on (qop auth of auth,auth-int, opaque)",
         .driver = "hikvision",
         .device = signs_in(challenge(kHikvision), [](const DeviceRequest&) { return text_reply(200, "<ResponseStatus/>", "application/xml"); }),
         .settings = {{"password", kHikvision.password}, {"channel", 2}},
         .port_field = true,
         .action = "enableMotionDetection",
         .requests = {{"PUT", motion_path, kMotionOn, {{"content-type", "application/xml"}}},
                      {"PUT", motion_path, kMotionOn, {{"content-type", "application/xml"}}}},
         .never_logged = "failed",
         .secret = kHikvision.password,
         .check = digest_signed(1, kHikvision)},
        {.name = "a Basic challenge gets Basic credentials",
         .driver = "hikvision",
         .device = signs_in("Basic realm=\"DS-2CD\"", [](const DeviceRequest&) { return ok_text(); }),
         .settings = login,
         .port_field = true,
         .action = "triggerOutput",
         .params = {{"outputId", 3}},
         .requests = {{"PUT", "/ISAPI/System/IO/outputs/3/trigger", "<IOPortData><outputState>high</outputState></IOPortData>"},
                      {"PUT", "/ISAPI/System/IO/outputs/3/trigger", "<IOPortData><outputState>high</outputState></IOPortData>",
                       {{"authorization", "Basic " + base64("admin:" + kHikvision.password)}}}},
         .never_logged = "failed",
         .secret = kHikvision.password},
        {.name = "motion detection off on channel 1 by default; an HTML 500 is a failure",
         .driver = "hikvision",
         .device = [](const DeviceRequest&) { return html_500(); },
         .settings = login,
         .port_field = true,
         .action = "disableMotionDetection",
         .requests = {{"PUT", "/ISAPI/System/Video/inputs/channels/1/motionDetection",
                       "<MotionDetection><enabled>false</enabled></MotionDetection>"}},
         .log = "disableMotionDetection failed: HTTP 500"},
        {.name = "a recorder that stops answering fails the reboot in time",
         .driver = "hikvision",
         .device = [](const DeviceRequest&) { return silent(); },
         .settings = login,
         .port_field = true,
         .clock = 50,
         .action = "reboot",
         .requests = {{"PUT", "/ISAPI/System/reboot", ""}},
         .log = "reboot failed: no answer within"},
        {.name = "a 401 that the login does not satisfy is a failure",
         .driver = "hikvision",
         .device = [](const DeviceRequest&) {
             // The same challenge comes back even for a signed request. The driver has to give up
             // after its second try and report the 401 instead of signing again and again.
             return DeviceReply{401, "", "text/html", Shape::Whole, true, {{"WWW-Authenticate", challenge(kHikvision)}}};
         },
         .settings = login,
         .port_field = true,
         .action = "reboot",
         .requests = {{"PUT", "/ISAPI/System/reboot"}, {"PUT", "/ISAPI/System/reboot"}},
         .log = "reboot failed: HTTP 401",
         .secret = kHikvision.password},
    };
    // A fatal failure inside a row ends the test there, and the rows after it are not run; the
    // row's name is what tells them apart.
    for (auto& row : rows) ASSERT_NO_FATAL_FAILURE(run_http_row(row));
}

// ---- amcrest

const Login kAmcrest{"viewer", "Am-secret-38", "Login to AMC0123", "a1b2c3d4e5", false, ""};

// This login offers no qop, so the first row goes through the short formula in digest_signed. The
// rows without a login get their answer at once and therefore list one request.
TEST(CameraDrivers, Amcrest) {
    const std::vector<HttpRow> rows = {
        {.name = "Digest without qop: the short answer",
         .driver = "amcrest",
         .device = signs_in(challenge(kAmcrest), [](const DeviceRequest&) { return ok_text(); }),
         .settings = {{"username", kAmcrest.user}, {"password", kAmcrest.password}},
         .port_field = true,
         .action = "ptzMove",
         .params = {{"direction", "Left"}},
         .requests = {{"GET", "/cgi-bin/ptz.cgi?action=start&channel=1&code=Left&arg1=0&arg2=1&arg3=0"},
                      {"GET", "/cgi-bin/ptz.cgi?action=start&channel=1&code=Left&arg1=0&arg2=1&arg3=0"}},
         .never_logged = "failed",
         .secret = kAmcrest.password,
         .check = digest_signed(1, kAmcrest)},
        {.name = "stop without a direction stops Up",
         .driver = "amcrest",
         .device = [](const DeviceRequest&) { return ok_text(); },
         .settings = {{"channel", 3}},
         .port_field = true,
         .action = "ptzStop",
         .requests = {{"GET", "/cgi-bin/ptz.cgi?action=stop&channel=3&code=Up&arg1=0&arg2=1&arg3=0"}},
         .never_logged = "failed"},
        {.name = "a reboot refused with 403",
         .driver = "amcrest",
         .device = [](const DeviceRequest&) { return text_reply(403, "Error\r\nNo Authority\r\n"); },
         .port_field = true,
         .action = "reboot",
         .requests = {{"GET", "/cgi-bin/magicBox.cgi?action=reboot"}},
         .log = "reboot failed: HTTP 403"},
    };
    for (auto& row : rows) ASSERT_NO_FATAL_FAILURE(run_http_row(row));
}

// ---- dahua

const Login kDahua{"admin", "Dh-secret-52", "Login to 8J0123PAZ", "1830917283", true, ""};
// The whole target as the driver must send it, query included. quiet_stream compares the path
// alone, so a change to the query has to be made here.
const std::string kEventPath = "/cgi-bin/eventManager.cgi?action=attach&codes=[All]&heartbeat=5";

// The length counts the line without the blank lines behind it. For
// "Code=VideoMotion;action=Start;index=0" that is 37.
std::string part(const std::string& line) {
    return "--myboundary\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(line.size()) + "\r\n\r\n" + line + "\r\n\r\n";
}

// A device whose event stream is held open silently, and whose other paths answer `other`.
HttpDevice::Responder quiet_stream(HttpDevice::Responder other) {
    // Wrapping a signs_in responder in this one keeps the challenge away from the stream: the
    // attach is seen once, and just the action is sent twice. That gives the door release row its
    // three requests, with the signed one at index 2.
    return [=](const DeviceRequest& req) { return req.path == "/cgi-bin/eventManager.cgi" ? silent() : other(req); };
}

TEST(CameraDrivers, Dahua) {
    const Json login = {{"username", kDahua.user}, {"password", kDahua.password}};
    // The action is called without parameters, so channel 1, the user id and the type are the
    // driver's defaults.
    const std::string door = "/cgi-bin/accessControl.cgi?action=openDoor&channel=1&UserID=101&Type=Remote";
    // The reader has to find the event lines among part headers, a bare Heartbeat line and blanks
    // around a value: " action=Start " must come out as "Start". The responder below holds this
    // string by reference, so it has to be declared before the rows and outlive them.
    const std::string stream = part("Code=VideoMotion;action=Start;index=0") + "Heartbeat\r\n" +
                               part("Code=BackKeyLight;action=Pulse;index=0") + part("Code=AlarmLocal; action=Start ;index=1");
    // BackKeyLight is expected as a ring and AlarmLocal as an alarmEvent. Two rows pin down the
    // 400 rule: status 400 counts as success when the body is OK and as a failure with an error
    // text. The last row puts an ampersand in the code, which would add a second action to the
    // query if it were passed on.
    const std::vector<HttpRow> rows = {
        {.name = "the event stream signs in with Digest and its lines become events",
         .driver = "dahua",
         .device = signs_in(challenge(kDahua),
                            [&](const DeviceRequest&) { return DeviceReply{200, stream, "multipart/x-mixed-replace; boundary=myboundary", Shape::Chunked}; }),
         .settings = login,
         .port_field = true,
         .requests = {{"GET", kEventPath}, {"GET", kEventPath}},
         .events = {{"motion", {{"action", "Start"}}},
                    {"ring", {{"Code", "BackKeyLight"}, {"action", "Pulse"}, {"index", "0"}}},
                    {"alarmEvent", {{"Code", "AlarmLocal"}, {"action", "Start"}, {"index", "1"}}}},
         .secret = kDahua.password,
         .check = digest_signed(1, kDahua)},
        {.name = "an event stream refused with 500",
         .driver = "dahua",
         .device = [](const DeviceRequest&) { return html_500(); },
         .settings = login,
         .port_field = true,
         .requests = {{"GET", kEventPath}},
         .log = "event stream error: eventManager.cgi returned 500"},
        {.name = "the door release's 400 with OK is success",
         .driver = "dahua",
         .device = quiet_stream(signs_in(challenge(kDahua), [](const DeviceRequest&) { return text_reply(400, "OK\r\n"); })),
         .settings = login,
         .port_field = true,
         .at_connect = 1,
         .action = "openDoor",
         .requests = {{"GET", kEventPath}, {"GET", door}, {"GET", door}},
         .never_logged = "failed",
         .secret = kDahua.password,
         .check = digest_signed(2, kDahua)},
        {.name = "a 400 with anything else is a failure",
         .driver = "dahua",
         .device = quiet_stream([](const DeviceRequest&) { return text_reply(400, "Error\r\nBad Request!\r\n"); }),
         .port_field = true,
         .at_connect = 1,
         .action = "openDoor",
         .requests = {{"GET", kEventPath}, {"GET", door}},
         .log = "openDoor failed: HTTP 400"},
        {.name = "zoom in at the default speed",
         .driver = "dahua",
         .device = quiet_stream([](const DeviceRequest&) { return ok_text(); }),
         .settings = {{"channel", 2}},
         .port_field = true,
         .at_connect = 1,
         .action = "ptzStart",
         .params = {{"code", "ZoomTele"}},
         .requests = {{"GET", kEventPath}, {"GET", "/cgi-bin/ptz.cgi?action=start&channel=2&code=ZoomTele&arg1=0&arg2=4&arg3=0"}},
         .never_logged = "failed"},
        {.name = "stop sends zero arguments",
         .driver = "dahua",
         .device = quiet_stream([](const DeviceRequest&) { return ok_text(); }),
         .port_field = true,
         .at_connect = 1,
         .action = "ptzStop",
         .params = {{"code", "Left"}},
         .requests = {{"GET", kEventPath}, {"GET", "/cgi-bin/ptz.cgi?action=stop&channel=1&code=Left&arg1=0&arg2=0&arg3=0"}},
         .never_logged = "failed"},
        {.name = "a code that is no direction never reaches the query",
         .driver = "dahua",
         .device = quiet_stream([](const DeviceRequest&) { return ok_text(); }),
         .port_field = true,
         .at_connect = 1,
         .action = "ptzStart",
         .params = {{"code", "Up&action=reboot"}},
         .requests = {{"GET", kEventPath}},
         .log = "ptzStart failed: code must be one of",
         .check = requests_beyond(1)},
    };
    for (auto& row : rows) ASSERT_NO_FATAL_FAILURE(run_http_row(row));
}

// A stream that goes quiet past its heartbeats is dropped and attached again 3 s later; what the
// dropped one left without a line end never becomes an event.
TEST(CameraDrivers, DahuaAttachesAgainAfterAQuietStream) {
    // Atomic because the device has to answer while the test's own thread sits in the waits below.
    std::atomic<int> attaches{0};
    HttpDevice device([&](const DeviceRequest&) {
        int n = ++attaches;
        // The line stops before its index and line end, then the stream stalls, leaving half a
        // line in the reader.
        if (n == 1) return DeviceReply{200, "Code=VideoMotion;action=Start", "text/plain", Shape::StallAfterHead};
        // The reply opens with exactly the missing tail. A reader that kept the old half would
        // join the two into a complete Start event; one that dropped it sees a meaningless
        // ";index=0" and then the Stop.
        if (n == 2) return DeviceReply{200, ";index=0\r\nCode=VideoMotion;action=Stop;index=0\r\n", "text/plain", Shape::Chunked};
        // Later attaches get nothing, so the motion count at the end cannot grow by a repeated
        // reply.
        return silent();
    });
    // Declared after the device and before the driver, so it is in place when the driver starts
    // and is destroyed after it.
    FastClock fast(20);
    RunningDriver driver("dahua", Json{{"connection", {{"transport", "http"}, {"host", "127.0.0.1"}, {"port", device.port()}}},
                                       {"settings", Json::object()}});
    // Waiting for this line first shows that the second attach follows from the silence and not
    // from some other error.
    EXPECT_TRUE(driver.events.wait_log("event stream error: nothing received for 30000 ms"));
    ASSERT_TRUE(device.wait_requests(2)) << describe(device.requests());
    // The Stop stands behind the stray tail in the same reply, so a wrongly joined Start would
    // have been emitted before it. That makes the count below meaningful.
    EXPECT_TRUE(driver.events.wait([](const auto& events) { return was_emitted(events, {"motion", {{"action", "Stop"}}}); }));
    driver.call("__no_such_action");
    // The one event is the Stop; a joined Start would make it two.
    EXPECT_EQ(driver.events.emitted("motion").size(), 1u);
    // A quiet stream is written to the log but must not be raised as a driver error.
    EXPECT_TRUE(driver.events.errors().empty());
}

// ---- doorbird

const std::string kDoorbirdUser = "ghxyzw0001";
const std::string kDoorbirdPassword = "Db-secret-93";
const std::string kMonitor = "/bha-api/monitor.cgi?ring=doorbell,motionsensor";

TEST(CameraDrivers, Doorbird) {
    const Json login = {{"username", kDoorbirdUser}, {"password", kDoorbirdPassword}};
    // Expected on the first request already: these devices send no challenge, so the driver has to
    // offer its login unasked.
    const std::string basic = "Basic " + base64(kDoorbirdUser + ":" + kDoorbirdPassword);
    // Gives the body to the first monitor request and leaves the others unanswered, so that a
    // second attach cannot replay the presses and upset the counts of 1.
    auto monitor_once = [](std::string body) {
        // The flag is shared because a responder may be copied and an atomic cannot be; copies
        // must agree on whether the body was given out.
        auto served = std::make_shared<std::atomic<bool>>(false);
        return [=](const DeviceRequest& req) {
            // The path is tested first, so a request for another path does not use up the flag.
            // exchange reads and sets in one step, which lets just one of two simultaneous
            // requests get the body.
            if (req.path != "/bha-api/monitor.cgi" || served->exchange(true)) return silent();
            return DeviceReply{200, body, "multipart/x-mixed-replace; boundary=--ioboundary", Shape::Chunked};
        };
    };
    // The first row sends doorbell:H twice and doorbell:L once and still wants a single ring. The
    // relay name has a blank, which must arrive as %20. In the light row the monitor stays silent,
    // so the 500 can come from the action alone.
    const std::vector<HttpRow> rows = {
        {.name = "two presses within a second make one ring; motion comes once",
         .driver = "doorbird",
         .device = monitor_once("--ioboundary\r\nContent-Type: text/plain\r\n\r\ndoorbell:H\r\n\r\n--ioboundary\r\n"
                                "Content-Type: text/plain\r\n\r\ndoorbell:H\r\n\r\ndoorbell:L\r\nmotionsensor:H\r\n"),
         .settings = login,
         .requests = {{"GET", kMonitor, std::nullopt, {{"authorization", basic}}}},
         .events = {{"ring", Json::object(), 1}, {"motion", Json::object(), 1}},
         .secret = kDoorbirdPassword},
        {.name = "a monitor refused with 401",
         .driver = "doorbird",
         .device = [](const DeviceRequest&) { return text_reply(401, "Unauthorized"); },
         .settings = login,
         .requests = {{"GET", kMonitor}},
         .log = "monitor stream error: monitor.cgi returned 401",
         .secret = kDoorbirdPassword},
        {.name = "open the door of a named relay",
         .driver = "doorbird",
         .device = monitor_once(""),
         .settings = login,
         .at_connect = 1,
         .action = "openDoor",
         .params = {{"relay", "gate 2"}},
         .requests = {{"GET", kMonitor}, {"GET", "/bha-api/open-door.cgi?r=gate%202", std::nullopt, {{"authorization", basic}}}},
         .never_logged = "openDoor failed",
         .secret = kDoorbirdPassword},
        {.name = "the light, refused with 500",
         .driver = "doorbird",
         .device = [](const DeviceRequest& req) { return req.path == "/bha-api/monitor.cgi" ? silent() : html_500(); },
         .settings = login,
         .at_connect = 1,
         .action = "lightOn",
         .requests = {{"GET", kMonitor}, {"GET", "/bha-api/light-on.cgi", std::nullopt, {{"authorization", basic}}}},
         .log = "lightOn failed: HTTP 500"},
    };
    for (auto& row : rows) ASSERT_NO_FATAL_FAILURE(run_http_row(row));
}

// ---- akuvox

TEST(CameraDrivers, Akuvox) {
    // Chosen to hurt: a raw @ would end the login part of an address too early, and a blank may
    // not stand there at all. The header must still carry the plain characters, so the password
    // has to be encoded for the address and decoded again. Its colon does no harm in Basic, where
    // the first colon divides name from password.
    const std::string password = "Ak p@ss:9";
    // Without a doorNum the driver uses door 1. The row with no login expects an empty
    // Authorization header, and door 3 must fail before a request is made, which no_requests
    // confirms.
    const std::vector<HttpRow> rows = {
        {.name = "the login in the address reaches the intercom as Basic credentials",
         .driver = "akuvox",
         .device = [](const DeviceRequest&) { return ok_text(); },
         .settings = {{"username", "admin"}, {"password", password}},
         .action = "openDoor",
         .requests = {{"GET", "/fcgi/OpenDoor?action=OpenDoor&DoorNum=1", std::nullopt,
                       {{"authorization", "Basic " + base64("admin:" + password)}}}},
         .never_logged = "failed",
         .secret = password},
        {.name = "close door 2 without a login",
         .driver = "akuvox",
         .device = [](const DeviceRequest&) { return ok_text(); },
         .action = "closeDoor",
         .params = {{"doorNum", 2}},
         .requests = {{"GET", "/fcgi/OpenDoor?action=CloseDoor&DoorNum=2", std::nullopt, {{"authorization", ""}}}},
         .never_logged = "failed"},
        {.name = "a door that does not exist",
         .driver = "akuvox",
         .device = [](const DeviceRequest&) { return ok_text(); },
         .action = "openDoor",
         .params = {{"doorNum", 3}},
         .log = "openDoor failed: doorNum must be 1 or 2",
         .check = no_requests()},
        {.name = "a refusal",
         .driver = "akuvox",
         .device = [](const DeviceRequest&) { return text_reply(403, "Forbidden"); },
         .settings = {{"username", "admin"}, {"password", password}},
         .action = "openDoor",
         .requests = {{"GET", "/fcgi/OpenDoor?action=OpenDoor&DoorNum=1"}},
         .log = "openDoor failed: HTTP 403",
         .secret = password},
        {.name = "an intercom that stops answering",
         .driver = "akuvox",
         .device = [](const DeviceRequest&) { return silent(); },
         .settings = {{"username", "admin"}, {"password", password}},
         .clock = 50,
         .action = "closeDoor",
         .requests = {{"GET", "/fcgi/OpenDoor?action=CloseDoor&DoorNum=1"}},
         .log = "closeDoor failed: no answer within",
         .secret = password},
    };
    // The range check and the time limit are told apart by their log text, as both end in a failed
    // action.
    for (auto& row : rows) ASSERT_NO_FATAL_FAILURE(run_http_row(row));
}

// ---- reolink

const std::string kReolinkPassword = "Rl+secret&7";
// The same password as the query must carry it: + becomes %2B, since a bare one is often read as a
// blank, and & becomes %26, since it would start a new parameter. The settings give no user name,
// so admin is the driver's default.
const std::string kReolinkQuery = "&user=admin&password=Rl%2Bsecret%267";

// param is put in as raw JSON without quotes, so callers pass a finished object. The command
// PtzCtrl with {"channel":0,"op":"Stop"} gives
// [{"cmd":"PtzCtrl","action":0,"param":{"channel":0,"op":"Stop"}}].
std::string reolink_body(const std::string& cmd, const std::string& param) {
    return "[{\"cmd\":\"" + cmd + "\",\"action\":0,\"param\":" + param + "}]";
}

// Answers GetMdState with `motion` and every other command with `other`.
HttpDevice::Responder reolink_camera(DeviceReply motion, DeviceReply other = json_reply(R"([{"cmd":"x","code":0,"value":{"rspCode":200}}])")) {
    // The command must be the first thing in the query; if it came later, the motion reading would
    // get the other reply. Both replies are captured by copy, so temporaries may be passed in.
    return [=](const DeviceRequest& req) { return req.query.find("cmd=GetMdState") == 0 ? motion : other; };
}

TEST(CameraDrivers, Reolink) {
    const Json login = {{"password", kReolinkPassword}};
    // The reading made on connect, which comes before the action's request in the rows that have
    // both.
    const std::string read = "/cgi-bin/api.cgi?cmd=GetMdState" + kReolinkQuery;
    // A valid reading without motion, for rows that are about the command and need the connect to
    // go well.
    const DeviceReply still = json_reply(R"([{"cmd":"GetMdState","code":0,"value":{"state":0}}])");
    // Errors may hide behind status 200: a code of 1 must fail the action with the entry's detail,
    // and an HTML page must leave motion.detected unset, not false. A move carries the default
    // speed of 32, a stop carries none. The last row expects a second reading after the stop, so
    // unanswered requests must not end the polling.
    const std::vector<HttpRow> rows = {
        {.name = "the connect reads motion with the login in the query",
         .driver = "reolink",
         .device = reolink_camera(json_reply(R"([{"cmd":"GetMdState","code":0,"value":{"state":1}}])")),
         .settings = login,
         .port_field = true,
         .requests = {{"POST", read, reolink_body("GetMdState", R"({"channel":0})")}},
         .states = {{"motion.detected", std::nullopt, true}},
         .secret = kReolinkPassword},
        {.name = "move left at the default speed",
         .driver = "reolink",
         .device = reolink_camera(still),
         .settings = {{"password", kReolinkPassword}, {"channel", 1}},
         .port_field = true,
         .at_connect = 1,
         .action = "ptzMove",
         .params = {{"direction", "Left"}},
         .requests = {{"POST", "/cgi-bin/api.cgi?cmd=GetMdState" + kReolinkQuery, reolink_body("GetMdState", R"({"channel":1})")},
                      {"POST", "/cgi-bin/api.cgi?cmd=PtzCtrl" + kReolinkQuery, reolink_body("PtzCtrl", R"({"channel":1,"op":"Left","speed":32})")}},
         .never_logged = "failed"},
        {.name = "an error entry fails the command with its detail",
         .driver = "reolink",
         .device = reolink_camera(still, json_reply(R"([{"cmd":"SetIrLights","code":1,"error":{"detail":"ability error","rspCode":-26}}])")),
         .settings = login,
         .port_field = true,
         .at_connect = 1,
         .action = "setIrLights",
         .params = {{"state", "Off"}},
         .requests = {{"POST", read}, {"POST", "/cgi-bin/api.cgi?cmd=SetIrLights" + kReolinkQuery, reolink_body("SetIrLights", R"({"IrLights":{"state":"Off"}})")}},
         .log = "setIrLights failed: ability error",
         .secret = kReolinkPassword},
        {.name = "an HTML page is no motion reading",
         .driver = "reolink",
         .device = reolink_camera(text_reply(200, "<html><body>Login</body></html>", "text/html")),
         .settings = login,
         .port_field = true,
         .requests = {{"POST", read}},
         .log = "refresh failed: Reolink API error",
         .absent = {"motion.detected"},
         .secret = kReolinkPassword},
        {.name = "a camera that stops answering; the stop, and the reading every 20 s",
         .driver = "reolink",
         .device = [](const DeviceRequest&) { return silent(); },
         .settings = login,
         .port_field = true,
         .clock = 50,
         .at_connect = 1,
         .action = "ptzStop",
         .requests = {{"POST", read}, {"POST", "/cgi-bin/api.cgi?cmd=PtzCtrl" + kReolinkQuery, reolink_body("PtzCtrl", R"({"channel":0,"op":"Stop"})")}, {"POST", read}},
         .log = "ptzStop failed: no answer within",
         .secret = kReolinkPassword},
    };
    for (auto& row : rows) ASSERT_NO_FATAL_FAILURE(run_http_row(row));
}

}  // namespace
}  // namespace vorn::drivers_test
