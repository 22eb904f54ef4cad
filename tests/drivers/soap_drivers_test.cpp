// The local SOAP drivers (ONVIF, Sonos, Wemo) against loopback HTTP devices: the envelopes and
// headers each sends, the ONVIF password digest recomputed here, replies and SOAP faults turned
// into states, events and log lines, and a speaker that stops in the middle of a reply.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <regex>
#include <set>

#include "tests/drivers/support/http_rows.hpp"

namespace vorn::drivers_test {
namespace {

using Shape = DeviceReply::Shape;

// EVP_EncodeBlock writes 4 characters for each started group of 3 bytes and then a terminating
// NUL, which is what the + 1 makes room for. Sixteen bytes need 4 * 6 + 1 = 25. The returned
// length leaves the NUL out, and the resize cuts it off.
std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(n);
    return out;
}

// EVP_DecodeBlock reports 3 bytes for every 4 characters and counts padding as zero bytes, so one
// byte is taken off for each '=' at the end. The 24 characters of a 16-byte nonce decode to 18,
// less 2 for "==".
std::string unbase64(const std::string& text) {
    std::string out(3 * text.size() / 4 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    // Invalid text gives an empty result. That includes the "(no Nonce)" which element() returns
    // for a missing nonce, so the length check in expect_password_digest then fails.
    if (n < 0) return {};
    out.resize(n - (text.size() >= 1 && text.back() == '=' ? 1 : 0) - (text.size() >= 2 && text[text.size() - 2] == '=' ? 1 : 0));
    return out;
}

// Returns the 20 raw bytes, which may include NULs, so the string is built with its size. The
// recipe puts these bytes into base64, not their hex form.
std::string sha1(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out, &size, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(out), size);
}

// The text of the first element of that local name, any prefix and attributes.
std::string element(const std::string& xml, const std::string& name) {
    // After the name there must be white space or '>', so a longer name that merely begins the
    // same way does not match. The content may not contain '<', so an element with children is
    // passed over. Entities stay undecoded. The name goes into the pattern as it is and has to be
    // a plain word.
    std::smatch m;
    std::regex pattern("<(?:\\w+:)?" + name + "(?:\\s[^>]*)?>([^<]*)</(?:\\w+:)?" + name + ">");
    // The marker text keeps a missing element apart from an empty one and names it in the failure
    // message.
    return std::regex_search(xml, m, pattern) ? m[1].str() : std::string("(no " + name + ")");
}

// Checks that request `index` holds every one of `parts`.
std::function<void(const std::vector<DeviceRequest>&)> holds(std::size_t index, std::vector<std::string> parts) {
    // The list is captured by value because the returned check runs after the row has been built.
    // Parts are looked for as exact text, so spacing and attribute order count, while the order of
    // the parts among themselves does not.
    return [index, parts](const std::vector<DeviceRequest>& requests) {
        ASSERT_GT(requests.size(), index);
        for (auto& part : parts) EXPECT_NE(requests[index].body.find(part), std::string::npos) << part << " in " << requests[index].body;
    };
}

// ---- ONVIF

const std::string kSoap12 = "http://www.w3.org/2003/05/soap-envelope";
const std::string kOnvifUser = "operator";
const std::string kOnvifPassword = "Zq-onvif-pass";

std::string soap12(const std::string& body) {
    // Replies use the prefix env while the driver's own requests use s, so a driver that looked
    // for its own prefix in a reply would find nothing. The text is inserted unescaped and has to
    // be well-formed XML.
    return R"(<?xml version="1.0" encoding="UTF-8"?><env:Envelope xmlns:env=")" + kSoap12 +
           R"(" xmlns:trt="http://www.onvif.org/ver10/media/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema"><env:Body>)" + body +
           "</env:Body></env:Envelope>";
}

// The address holds "&amp;", as XML requires, and the expected state holds a plain "&", so the
// driver has to decode entities. Building this calls soap12 at start-up, so kSoap12 has to be
// defined further up.
const std::string kStreamUriReply = soap12(
    "<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>rtsp://10.0.0.5:554/Streaming/Channels/101?transportmode=unicast&amp;profile=Profile_1"
    "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect></trt:MediaUri></trt:GetStreamUriResponse>");

std::string onvif_fault() {
    // The fault has the SOAP 1.2 form, with Code and Reason; the SOAP 1.1 faults of the UPnP
    // devices below use faultcode and faultstring instead.
    return soap12(R"(<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>ter:NotAuthorized</env:Value>)"
                  R"(</env:Subcode></env:Code><env:Reason><env:Text xml:lang="en">Sender not Authorized</env:Text></env:Reason></env:Fault>)");
}

DeviceReply stream_uri() { return DeviceReply{200, kStreamUriReply, "application/soap+xml"}; }

// The media service answers `media`; the PTZ service takes every call.
HttpDevice::Responder onvif_camera(DeviceReply media) {
    // Both replies are built once and copied into the responder. Any other path gets a 404, so a
    // call sent to the wrong service is noticed.
    DeviceReply ptz{200, soap12("<tptz:Response/>"), "application/soap+xml"};
    return [media, ptz](const DeviceRequest& req) {
        if (req.path == "/onvif/media_service") return media;
        if (req.path == "/onvif/ptz_service") return ptz;
        return text_reply(404, "no such service");
    };
}

// The WS-Security header of the request, checked against a digest this test works out itself:
// base64(SHA-1(nonce + created + password)).
void expect_password_digest(const DeviceRequest& req) {
    const std::string& xml = req.body;
    EXPECT_EQ(element(xml, "Username"), kOnvifUser);
    // The digest runs over the decoded nonce bytes. Hashing the base64 text from the envelope
    // would give a different result.
    std::string nonce = unbase64(element(xml, "Nonce"));
    EXPECT_EQ(nonce.size(), 16u);
    std::string created = element(xml, "Created");
    // The time is in UTC with exactly three decimals, as in 2024-01-02T03:04:05.678Z. The digest
    // below uses this text as it was sent, so it needs no parsing.
    EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << created;
    EXPECT_EQ(element(xml, "Password"), base64(sha1(nonce + created + kOnvifPassword)));
    // The closing quotes make the first two parts match the end of an attribute value, so a longer
    // type name would not pass.
    for (auto part : {"PasswordDigest\"", "#Base64Binary\"", "oasis-200401-wss-wssecurity-secext-1.0.xsd",
                      "oasis-200401-wss-wssecurity-utility-1.0.xsd"})
        EXPECT_NE(xml.find(part), std::string::npos) << part;
    EXPECT_EQ(xml.find(kOnvifPassword), std::string::npos) << "the password itself travels";
}

TEST(SoapDrivers, OnvifCamera) {
    const Json signed_in = {{"username", kOnvifUser}, {"password", kOnvifPassword}, {"profileToken", "Profile_1"}, {"presetToken", "3"}};
    const ExpectedRequest media = {"POST", "/onvif/media_service", std::nullopt, {{"content-type", "application/soap+xml; charset=utf-8"}}};
    const ExpectedRequest ptz = {"POST", "/onvif/ptz_service", std::nullopt, {{"content-type", "application/soap+xml; charset=utf-8"}}};
    // Kept in a variable because the fault row needs it three times: as the reply, as the 300
    // characters expected in the log, and as 301 characters that must not appear there, which pins
    // down where the text is cut.
    const std::string fault = onvif_fault();
    // Of the move speeds, pan 0.5 passes unchanged, tilt -2 is held to -1, and the zoom that was
    // not given becomes 0. ptzGotoPreset is called without arguments, so its preset 3 comes from
    // the settings. Stream requests have to reach the media service and moves the PTZ service.
    const std::vector<HttpRow> rows = {
        {"stream address of the profile, signed with a password digest", "onvif",
         onvif_camera(stream_uri()), signed_in, true, 1, 0, "getStreamUri", {}, {media},
         {{"stream.rtspUri", {}, "rtsp://10.0.0.5:554/Streaming/Channels/101?transportmode=unicast&profile=Profile_1"}}, {},
         "ONVIF driver ready for http://127.0.0.1:", {}, "", kOnvifPassword,
         [](const std::vector<DeviceRequest>& requests) {
             expect_password_digest(requests[0]);
             holds(0, {"<s:Envelope xmlns:s=\"" + kSoap12 + "\">", "<GetStreamUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\">",
                       "<Stream xmlns=\"http://www.onvif.org/ver10/schema\">RTP-Unicast</Stream>",
                       "<Transport xmlns=\"http://www.onvif.org/ver10/schema\"><Protocol>RTSP</Protocol></Transport>",
                       "<ProfileToken>Profile_1</ProfileToken>"})(requests);
         }},
        {"without a user name the header is empty", "onvif", onvif_camera(stream_uri()),
         {{"profileToken", "Profile_1"}}, true, 1, 0, "getStreamUri", {}, {media}, {}, {}, "", {}, "", "",
         [](const std::vector<DeviceRequest>& requests) {
             // The header element has to be there but empty, and the second check makes sure no
             // security block has ended up elsewhere in the envelope.
             holds(0, {"<s:Header></s:Header>"})(requests);
             EXPECT_EQ(requests[0].body.find("Security"), std::string::npos);
         }},
        {"a SOAP fault is logged with the start of the reply", "onvif", onvif_camera(DeviceReply{400, fault, "application/soap+xml"}),
         signed_in, true, 1, 0, "getStreamUri", {}, {media}, {}, {},
         "getStreamUri failed: ONVIF SOAP fault (HTTP 400): " + fault.substr(0, 300), {"stream.rtspUri"}, fault.substr(0, 301),
         kOnvifPassword},
        {"continuous move with speeds held to -1..1", "onvif", onvif_camera(stream_uri()), signed_in, true, 1, 0, "ptzMove",
         {{"pan", 0.5}, {"tilt", -2}}, {ptz}, {}, {}, "", {}, "ptzMove failed", kOnvifPassword,
         holds(0, {"<ContinuousMove xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>Profile_1</ProfileToken><Velocity>",
                   "<PanTilt x=\"0.5\" y=\"-1\" xmlns=\"http://www.onvif.org/ver10/schema\"/>",
                   "<Zoom x=\"0\" xmlns=\"http://www.onvif.org/ver10/schema\"/>"})},
        {"stop", "onvif", onvif_camera(stream_uri()), signed_in, true, 1, 0, "ptzStop", {}, {ptz}, {}, {}, "", {}, "", "",
         holds(0, {"<Stop xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>Profile_1</ProfileToken>"
                   "<PanTilt>true</PanTilt><Zoom>true</Zoom></Stop>"})},
        {"go to the preset of the settings", "onvif", onvif_camera(stream_uri()), signed_in, true, 1, 0, "ptzGotoPreset", {}, {ptz},
         {}, {}, "", {}, "", "",
         holds(0, {"<GotoPreset xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>Profile_1</ProfileToken>"
                   "<PresetToken>3</PresetToken></GotoPreset>"})},
    };
    // A fatal failure inside run_http_row would otherwise return from that function alone and the
    // loop would go on. Here it ends the test at that row.
    for (auto& row : rows) ASSERT_NO_FATAL_FAILURE(run_http_row(row));
}

// ---- UPnP (Sonos and Wemo): SOAP 1.1, answered by the action named in SOAPACTION

std::string soap11(const std::string& body) {
    return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
           R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>)" +
           body + "</s:Body></s:Envelope>";
}

// Gives the fault alone; the callers wrap it in an envelope with soap11 or xml. The code in it is
// the UPnP error, while the HTTP status is set separately, 500 in the rows here.
std::string upnp_fault(int code, const std::string& description) {
    return std::string("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                       "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>") +
                  std::to_string(code) + "</errorCode><errorDescription>" + description +
                  "</errorDescription></UPnPError></detail></s:Fault>";
}

// The action of a SOAPACTION header: "urn:...:1#Play" -> Play.
std::string action_of(const DeviceRequest& req) {
    // The header value stands in double quotes, and the 2 taken off covers the '#' and the closing
    // quote. For "urn:x:1#Play" with its quotes the size is 14 and the hash sits at 8, so 4
    // characters from position 9 give Play. Without quotes the last letter would be lost and no
    // reply found.
    std::string header = req.header("soapaction");
    auto hash = header.find('#');
    return hash == std::string::npos ? "" : header.substr(hash + 1, header.size() - hash - 2);
}

// An action missing from the map, or a request without a usable SOAPACTION, gets the UPnP fault
// 401 under HTTP status 500. A misspelt action therefore fails like it would on a device.
HttpDevice::Responder upnp_device(std::map<std::string, DeviceReply> replies) {
    return [replies](const DeviceRequest& req) {
        auto found = replies.find(action_of(req));
        return found == replies.end() ? DeviceReply{500, soap11(upnp_fault(401, "Invalid Action")), "text/xml"} : found->second;
    };
}

DeviceReply xml(const std::string& body, unsigned status = 200) { return DeviceReply{status, soap11(body), "text/xml; charset=\"utf-8\""}; }

// The replies are fixed: SetVolume is acknowledged, but GetVolume goes on giving the same number.
// A row that sets a volume therefore has to start the speaker with the value it expects to read
// afterwards.
std::map<std::string, DeviceReply> speaker(const std::string& state, int volume, int mute) {
    const std::string av = "urn:schemas-upnp-org:service:AVTransport:1";
    const std::string rc = "urn:schemas-upnp-org:service:RenderingControl:1";
    return {
        {"GetTransportInfo", xml("<u:GetTransportInfoResponse xmlns:u=\"" + av + "\"><CurrentTransportState>" + state +
                                 "</CurrentTransportState><CurrentTransportStatus>OK</CurrentTransportStatus>"
                                 "<CurrentSpeed>1</CurrentSpeed></u:GetTransportInfoResponse>")},
        {"GetVolume", xml("<u:GetVolumeResponse xmlns:u=\"" + rc + "\"><CurrentVolume>" + std::to_string(volume) +
                          "</CurrentVolume></u:GetVolumeResponse>")},
        {"GetMute", xml("<u:GetMuteResponse xmlns:u=\"" + rc + "\"><CurrentMute>" + std::to_string(mute) + "</CurrentMute></u:GetMuteResponse>")},
        {"Play", xml("<u:PlayResponse xmlns:u=\"" + av + "\"></u:PlayResponse>")},
        {"SetVolume", xml("<u:SetVolumeResponse xmlns:u=\"" + rc + "\"></u:SetVolumeResponse>")},
    };
}

// Takes the map by value, so the caller's replies stay as they were. An existing action is
// replaced and a new one is added.
std::map<std::string, DeviceReply> with(std::map<std::string, DeviceReply> replies, const std::string& action, DeviceReply reply) {
    replies[action] = std::move(reply);
    return replies;
}

// The first three requests are the poll's three calls, in any order.
void expect_poll(const std::vector<DeviceRequest>& requests) {
    ASSERT_GE(requests.size(), 3u);
    // Collecting the calls in a set makes their order irrelevant. If one call came twice in place
    // of another, the set would hold two entries and the comparison would fail.
    std::set<std::string> seen, expected = {
        "/MediaRenderer/AVTransport/Control \"urn:schemas-upnp-org:service:AVTransport:1#GetTransportInfo\"",
        "/MediaRenderer/RenderingControl/Control \"urn:schemas-upnp-org:service:RenderingControl:1#GetVolume\"",
        "/MediaRenderer/RenderingControl/Control \"urn:schemas-upnp-org:service:RenderingControl:1#GetMute\""};
    for (std::size_t i = 0; i < 3; ++i) {
        seen.insert(requests[i].path + " " + requests[i].header("soapaction"));
        EXPECT_EQ(requests[i].header("content-type"), "text/xml; charset=\"utf-8\"");
        EXPECT_NE(requests[i].body.find("<InstanceID>0</InstanceID>"), std::string::npos);
    }
    EXPECT_EQ(seen, expected);
}

TEST(SoapDrivers, Sonos) {
    // The path is left open because the three poll calls may come in any order; expect_poll checks
    // them as a group in the first row.
    const ExpectedRequest any = {"POST", "*"};
    const ExpectedRequest set_volume = {"POST", "/MediaRenderer/RenderingControl/Control", std::nullopt,
                                        {{"soapaction", "\"urn:schemas-upnp-org:service:RenderingControl:1#SetVolume\""}}};
    // A volume of 120 is held to 100, and with three poll calls before and after it the row sees 3
    // + 1 + 3 = 7 requests. Of the transport states, PLAYING turns media.on to true and
    // PAUSED_PLAYBACK to false. Nine requests are three polls, whose equal readings give a single
    // stateChanged. When GetMute stalls, the whole poll counts as failed: media.on must not be set
    // although the transport state was answered.
    const std::vector<HttpRow> rows = {
        {"the poll at connect reports state, volume and mute", "sonos", upnp_device(speaker("PLAYING", 25, 0)), {}, true, 1, 0, "", {},
         {any, any, any},
         {{"media.on", {}, true}, {"media.level", {}, 25}, {"media.transportState", {}, "PLAYING"}, {"media.muted", {}, false}},
         {{"stateChanged", {{"transportState", "PLAYING"}, {"volume", 25}}}}, "Polling http://127.0.0.1:", {}, "", "", expect_poll},
        {"volume 120 is sent as 100, and a poll follows", "sonos", upnp_device(speaker("PAUSED_PLAYBACK", 100, 1)), {}, true, 1, 3,
         "setVolume", {{"level", 120}}, {any, any, any, set_volume, any, any, any},
         {{"media.on", {}, false}, {"media.level", {}, 100}, {"media.muted", {}, true}}, {}, "", {}, "", "",
         holds(3, {"<u:SetVolume xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\"><InstanceID>0</InstanceID>"
                   "<Channel>Master</Channel><DesiredVolume>100</DesiredVolume></u:SetVolume>",
                   "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""})},
        {"polls that read the same values report one change", "sonos", upnp_device(speaker("STOPPED", 10, 0)),
         {{"pollIntervalMs", 1000}}, true, 100, 0, "", {}, {any, any, any, any, any, any, any, any, any}, {},
         {{"stateChanged", {{"transportState", "STOPPED"}, {"volume", 10}}, 1}}},
        {"a UPnP fault names the action and its description", "sonos",
         upnp_device(with(speaker("STOPPED", 10, 0), "Play", xml(upnp_fault(701, "Transition not available"), 500))), {}, true, 1, 3,
         "play", {}, {any, any, any, any}, {}, {}, "play failed: Play failed: HTTP 500 - Transition not available"},
        {"a speaker that stops in the middle of a reply", "sonos",
         upnp_device(with(speaker("PLAYING", 25, 0), "GetMute", DeviceReply{200, "<s:Envelope>", "text/xml", Shape::StallAfterHead})),
         {}, true, 500, 0, "", {}, {any, any, any}, {}, {}, "status poll failed: no answer within 10000 ms", {"media.on"}},
    };
    for (auto& row : rows) ASSERT_NO_FATAL_FAILURE(run_http_row(row));
}

TEST(SoapDrivers, Wemo) {
    const std::string basicevent = "urn:Belkin:service:basicevent:1";
    // The action name is used in the opening and the closing tag, so one helper can build the
    // reply to reading and to setting.
    auto state_reply = [&](const std::string& action, const std::string& value) {
        return xml("<u:" + action + "Response xmlns:u=\"" + basicevent + "\"><BinaryState>" + value + "</BinaryState></u:" + action +
                   "Response>");
    };
    const ExpectedRequest get_state = {"POST", "/upnp/control/basicevent1", std::nullopt,
                                       {{"soapaction", "\"urn:Belkin:service:basicevent:1#GetBinaryState\""},
                                        {"content-type", "text/xml; charset=\"utf-8\""}}};
    const ExpectedRequest set_state = {"POST", "/upnp/control/basicevent1", std::nullopt,
                                       {{"soapaction", "\"urn:Belkin:service:basicevent:1#SetBinaryState\""}}};
    // After turnOff the state becomes false with no second read, since just two requests are
    // expected; the device's GetBinaryState would still say 1. The reading "8|1702000000|0" is
    // neither "0" nor "1", so no state is derived from it, and the refused turn-on adds none
    // either.
    const std::vector<HttpRow> rows = {
        {"the state is read once at connect", "wemo",
         upnp_device({{"GetBinaryState", state_reply("GetBinaryState", "1")}}), {}, true, 1, 0, "", {}, {get_state},
         {{"device.on", {}, true}}, {}, "", {}, "", "",
         holds(0, {"<s:Body><u:GetBinaryState xmlns:u=\"urn:Belkin:service:basicevent:1\"></u:GetBinaryState></s:Body>"})},
        {"turning off", "wemo",
         upnp_device({{"GetBinaryState", state_reply("GetBinaryState", "1")}, {"SetBinaryState", state_reply("SetBinaryState", "0")}}),
         {}, true, 1, 1, "turnOff", {}, {get_state, set_state}, {{"device.on", {}, false}}, {}, "", {}, "", "",
         holds(1, {"<u:SetBinaryState xmlns:u=\"urn:Belkin:service:basicevent:1\"><BinaryState>0</BinaryState></u:SetBinaryState>"})},
        {"a reading of more than one character and a refused turn-on set nothing", "wemo",
         upnp_device({{"GetBinaryState", state_reply("GetBinaryState", "8|1702000000|0")},
                      {"SetBinaryState", xml(upnp_fault(501, "Action Failed"), 500)}}),
         {}, true, 1, 1, "turnOn", {}, {get_state, set_state}, {}, {}, "turnOn failed: HTTP 500", {"device.on"}},
    };
    for (auto& row : rows) ASSERT_NO_FATAL_FAILURE(run_http_row(row));
}

}  // namespace
}  // namespace vorn::drivers_test
