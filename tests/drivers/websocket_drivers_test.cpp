// The WebSocket client drivers against devices played by a Beast WebSocket server on loopback:
// each row's expected message is written out as the device's protocol has it.
#include <gtest/gtest.h>

#include <set>
#include <nlohmann/json.hpp>

#include "tests/drivers/support/driver_harness.hpp"
#include "tests/drivers/support/ws_device.hpp"

namespace vorn::drivers_test {
namespace {

// Messages are compared as JSON values, whatever the order of their members.
using Message = nlohmann::json;

// Builds the configuration a driver is started with: the transport is named "http", the host is
// loopback and the port is the one the test's device listens on. With no settings given,
// "settings" is an empty object rather than being left out.
Json ws_config(unsigned short port, Json settings = Json::object()) {
    return Json{{"connection", {{"transport", "http"}, {"host", "127.0.0.1"}, {"port", port}}}, {"settings", std::move(settings)}};
}

// The next message the driver sent, parsed; null when none came.
Message next_message(WsDevice& device) {
    // Parsing runs with exceptions off, so malformed text gives a discarded value, which equals
    // nothing and fails the caller's comparison instead of throwing. A null result can still be
    // indexed by key, because nlohmann turns a null into an object on non-const access. A message
    // that didn't come therefore shows up as a failed expectation.
    auto text = device.next();
    if (!text) return Message();
    return Message::parse(*text, nullptr, false);
}

// Takes exactly one message off the device and compares it whole, so an extra or missing member
// fails, and so does an unexpected message sent earlier. The expected text is parsed with
// exceptions on: a typo in it throws rather than passing as a mismatch. The check is non-fatal, so
// the caller carries on after a failure.
void expect_next(WsDevice& device, const std::string& expected) {
    EXPECT_EQ(next_message(device), Message::parse(expected));
}

// An action's failure is reported as a driver error of the action (its call is answered once
// queued): waits for it and gives its message, empty when none came.
std::string action_failure(RunningDriver& driver, const std::string& action) {
    // Errors are matched by their "action:<name>" label alone. The first match in the list is
    // returned, so a test that makes the same action fail twice would get the earlier message
    // again.
    if (!driver.events.wait_for_error("action:" + action)) return "";
    for (auto& e : driver.events.errors())
        if (e.where == "action:" + action) return e.message;
    return "";
}

// ---- Home Assistant

const std::string kHaToken = "ha-token-Zq93-never-shown";

// Runs the handshake up to the answered subscription; the next message is the get_states request.
void ha_authenticate(WsDevice& device, std::size_t connection = 1) {
    // The ASSERT macros return only from this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop their own test as well. Connections are counted over the
    // device's life, so a test that drops the first one passes 2 for the reconnect.
    ASSERT_EQ(device.wait_connection(connection), "/api/websocket");
    device.send(R"({"type":"auth_required","ha_version":"2024.1.0"})");
    expect_next(device, R"({"type":"auth","access_token":")" + kHaToken + R"("})");
    device.send(R"({"type":"auth_ok"})");
    // The request id is the driver's choice, so it is read from the message and put back into the
    // expected text. That leaves the number free while still requiring the other members to match
    // exactly. The reply must echo the same id.
    auto subscribe = next_message(device);
    ASSERT_TRUE(subscribe.contains("id"));
    EXPECT_EQ(subscribe, Message::parse(R"({"type":"subscribe_events","event_type":"state_changed","id":)" +
                                        subscribe["id"].dump() + "}"));
    device.send(R"({"id":)" + subscribe["id"].dump() + R"(,"type":"result","success":true,"result":null})");
}

TEST(HomeAssistant, AuthenticatesSubscribesAndAppliesEntities) {
    // The device is created first because the driver's configuration needs its port. Locals are
    // destroyed in reverse order, so the driver also goes away while its server still exists.
    WsDevice device;
    RunningDriver driver("homeassistant", ws_config(device.port(), {{"accessToken", kHaToken}}));
    ASSERT_NO_FATAL_FAILURE(ha_authenticate(device));
    auto get_states = next_message(device);
    EXPECT_EQ(get_states["type"], "get_states");
    EXPECT_NE(get_states["id"], Message(1));  // the subscription took the first id
    device.send(R"({"id":)" + get_states["id"].dump() + R"(,"type":"result","success":true,"result":[
        {"entity_id":"light.kitchen","state":"on","attributes":{"brightness":128}},
        {"entity_id":"switch.fan","state":"off","attributes":{}},
        {"entity_id":"climate.hall","state":"heat","attributes":{"current_temperature":20.5,"temperature":21}}]})");

    // Brightness runs from 0 to 255 in Home Assistant but is expected here as a percentage: 128 /
    // 255 is 50.2 %, reported as 50. The current temperature comes from "current_temperature" and
    // the target from "temperature".
    const std::vector<ExpectedState> states = {
        {"entity.state", "light.kitchen", "on"},       {"entity.on", "light.kitchen", true},
        {"entity.level", "light.kitchen", 50},         {"entity.on", "switch.fan", false},
        {"entity.state", "climate.hall", "heat"},      {"climate.currentTemperature", "climate.hall", 20.5},
        {"climate.targetTemperature", "climate.hall", 21}};
    for (auto& s : states) expect_state(driver.events, s);

    // An unchanged state is not reported again; a null new state (a removed entity) is ignored.
    auto event = [](const std::string& id, const std::string& new_state) {
        // The new state is spliced in as raw JSON, so the argument "null" becomes a JSON null and
        // not a string. The event's id is 1, the id the subscription took.
        return R"({"type":"event","id":1,"event":{"event_type":"state_changed","data":{"entity_id":")" + id +
               R"(","new_state":)" + new_state + "}}}";
    };
    // The broken text goes first, and the events after it must still be applied, so a message that
    // doesn't parse may not end the session.
    device.send("not json {");
    device.send(event("switch.fan", R"({"entity_id":"switch.fan","state":"off","attributes":{}})"));
    device.send(event("switch.fan", "null"));
    // This is the one real change, and it is sent last on purpose. Messages arrive in order, so
    // once it has been applied the unchanged and null events before it have been handled too, and
    // the list of changes can be checked for extras.
    device.send(event("switch.fan", R"({"entity_id":"switch.fan","state":"on","attributes":{}})"));
    expect_state(driver.events, {"entity.on", "switch.fan", true});
    // Takes the event list as a parameter so that the same filter serves both the wait, which
    // polls the recorded events, and the final comparison. The expected "off" comes from the
    // get_states reply and "on" from the last event; reporting the unchanged state again would
    // give a second "off".
    auto fan_changes = [](const std::vector<DriverEvent>& events) {
        std::vector<std::string> changes;
        for (auto& e : test::emitted(events, "stateChanged"))
            if (e.params && (*e.params)["entityId"] == "switch.fan") changes.push_back((*e.params)["state"]);
        return changes;
    };
    EXPECT_TRUE(driver.events.wait([&](auto& e) { return fan_changes(e).size() >= 2; }));
    EXPECT_EQ(fan_changes(driver.events.events()), (std::vector<std::string>{"off", "on"}));
    expect_never_shown(driver.events, kHaToken);
}

TEST(HomeAssistant, ActionsCallServices) {
    WsDevice device;
    RunningDriver driver("homeassistant", ws_config(device.port(), {{"accessToken", kHaToken}}));
    ASSERT_NO_FATAL_FAILURE(ha_authenticate(device));
    auto get_states = next_message(device);
    // The entity list is empty, so the actions below name entities the driver has not been told
    // about. Their service calls are expected to go out all the same.
    device.send(R"({"id":)" + get_states["id"].dump() + R"(,"type":"result","success":true,"result":[]})");

    struct Row {
        std::string action;
        Json params;
        std::string expected;  // without the request id
    };
    // A level is a percentage scaled to 0-255: 50 gives 127.5, sent as 128, while 250 is held to
    // 100 and gives 255. A missing level counts as full brightness, and a missing temperature is
    // sent as 70. For callService, serviceData is JSON text that must arrive as an object, and
    // with no entity given the message has no "target" member.
    const std::vector<Row> rows = {
        {"turnOn", {{"entityId", "light.kitchen"}},
         R"({"type":"call_service","domain":"homeassistant","service":"turn_on","target":{"entity_id":"light.kitchen"}})"},
        {"turnOff", {{"entityId", "switch.fan"}},
         R"({"type":"call_service","domain":"homeassistant","service":"turn_off","target":{"entity_id":"switch.fan"}})"},
        {"setBrightness", {{"entityId", "light.kitchen"}, {"level", 50}},
         R"({"type":"call_service","domain":"light","service":"turn_on","target":{"entity_id":"light.kitchen"},"service_data":{"brightness":128}})"},
        {"setBrightness", {{"entityId", "light.kitchen"}, {"level", 250}},
         R"({"type":"call_service","domain":"light","service":"turn_on","target":{"entity_id":"light.kitchen"},"service_data":{"brightness":255}})"},
        {"setBrightness", {{"entityId", "light.kitchen"}},
         R"({"type":"call_service","domain":"light","service":"turn_on","target":{"entity_id":"light.kitchen"},"service_data":{"brightness":255}})"},
        {"climateSetTemperature", {{"entityId", "climate.hall"}},
         R"({"type":"call_service","domain":"climate","service":"set_temperature","target":{"entity_id":"climate.hall"},"service_data":{"temperature":70}})"},
        {"callService", {{"domain", "scene"}, {"service", "turn_on"}, {"serviceData", "{\"transition\":2}"}},
         R"({"type":"call_service","domain":"scene","service":"turn_on","service_data":{"transition":2}})"},
    };
    std::set<Message> ids;
    for (auto& row : rows) {
        SCOPED_TRACE(row.action + " " + row.params.dump());
        ASSERT_TRUE(driver.call(row.action, row.params).ok);
        auto sent = next_message(device);
        ASSERT_TRUE(sent.contains("id"));
        EXPECT_TRUE(ids.insert(sent["id"]).second) << "request ids are not reused";
        // The id is copied before it is erased, since the reply needs it while the expected rows
        // leave it out. Each call is answered, so no earlier request is still waiting when the
        // next action runs.
        auto id = sent["id"];
        sent.erase("id");
        EXPECT_EQ(sent, Message::parse(row.expected));
        device.send(R"({"id":)" + id.dump() + R"(,"type":"result","success":true,"result":{"context":{}}})");
    }

    // A refused call fails the action with the server's message; bad service data sends nothing.
    ASSERT_TRUE(driver.call("turnOn", {{"entityId", "light.gone"}}).ok);
    auto sent = next_message(device);
    device.send(R"({"id":)" + sent["id"].dump() +
                R"(,"type":"result","success":false,"error":{"code":"not_found","message":"Entity not found"}})");
    EXPECT_EQ(action_failure(driver, "turnOn"), "Entity not found");
    EXPECT_TRUE(driver.events.wait_log("homeassistant.turn_on failed: Entity not found"));
    ASSERT_TRUE(driver.call("callService", {{"domain", "scene"}, {"service", "turn_on"}, {"serviceData", "{oops"}}).ok);
    EXPECT_TRUE(driver.events.wait_log("callService: serviceData isn't valid JSON:"));

    // Discovery lists every entity with its friendly name, or its id when it has none.
    ASSERT_TRUE(driver.call("discoverEntities").ok);
    // Messages are read in the order they were sent, so anything sent for the broken serviceData
    // would turn up here in place of the get_states request.
    sent = next_message(device);
    auto discovery_id = sent["id"];
    sent.erase("id");
    EXPECT_EQ(sent, Message::parse(R"({"type":"get_states"})")) << "the bad service data went out";
    device.send(R"({"id":)" + discovery_id.dump() + R"(,"type":"result","success":true,"result":[
        {"entity_id":"light.kitchen","state":"on","attributes":{"friendly_name":"Kitchen"}},
        {"entity_id":"sensor.power","state":"12","attributes":{}}]})");
    ASSERT_TRUE(driver.events.wait([](auto& e) { return !test::emitted(e, "nodesDiscovered").empty(); }));
    // The discovery.nodes state is a string holding JSON, so it is parsed before comparing.
    // Spacing and member order then don't matter, but the order of the entities does.
    auto nodes = driver.events.last_state("discovery.nodes");
    ASSERT_TRUE(nodes && nodes->is_string());
    EXPECT_EQ(Message::parse(nodes->get<std::string>()),
              Message::parse(R"([{"address":"light.kitchen","name":"Kitchen"},{"address":"sensor.power","name":"sensor.power"}])"));
    // Exactly one event over the whole test means that the get_states reply during start-up must
    // not count as a discovery, though it has the same form. Missing params compare as null and
    // fail the check instead of being dereferenced.
    auto found = driver.events.emitted("nodesDiscovered");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].params.value_or(nullptr), Json({{"count", 2}}));
    expect_never_shown(driver.events, kHaToken);
}

TEST(HomeAssistant, RejectedTokenAndDroppedServer) {
    // The reconnect at the end is announced with a 5000 ms delay. The clock is created before the
    // driver, so it covers the driver's whole life, its destruction included.
    FastClock clock(10);
    WsDevice device;
    RunningDriver driver("homeassistant", ws_config(device.port(), {{"accessToken", kHaToken}}));
    ASSERT_EQ(device.wait_connection(), "/api/websocket");
    device.send(R"({"type":"auth_required"})");
    // Takes the driver's auth message off the queue. Left there, it would be read below in place
    // of the call_service request.
    next_message(device);
    // The server's refusal repeats the token in its own message text. The reason must still reach
    // the log, but with the token taken out, so text from the server needs the same care as the
    // driver's own.
    device.send(R"({"type":"auth_invalid","message":"Invalid access token )" + kHaToken + R"("})");
    EXPECT_TRUE(driver.events.wait_log("auth failed: Invalid access token"));
    expect_never_shown(driver.events, kHaToken);

    // A request waiting for its reply fails when the server goes; the driver connects again.
    ASSERT_TRUE(driver.call("turnOn", {{"entityId", "light.kitchen"}}).ok);
    // Reading the request before dropping the connection proves that it was sent and is awaiting
    // its reply. Dropping first could make the action fail for a different reason, that of never
    // having been sent.
    EXPECT_EQ(next_message(device)["type"], "call_service");
    device.drop();
    EXPECT_EQ(action_failure(driver, "turnOn"), "Not connected");
    EXPECT_TRUE(driver.events.wait_log("disconnected, reconnecting in 5000ms"));
    // A new connection starts from nothing: the driver must authenticate and subscribe again, even
    // though the token was refused the first time.
    ASSERT_NO_FATAL_FAILURE(ha_authenticate(device, 2));
}

// ---- Z-Wave JS

TEST(ZwaveJs, ListensSetsValuesAndFollowsItsNode) {
    FastClock clock(10);
    WsDevice device;
    RunningDriver driver("zwave-js", ws_config(device.port(), {{"nodeId", 5}, {"endpoint", 1}}));
    ASSERT_EQ(device.wait_connection(), "/");
    expect_next(device, R"({"messageId":"vorn-1","command":"start_listening"})");
    EXPECT_TRUE(driver.events.wait_log("Connected to zwave-js-server at 127.0.0.1:" + std::to_string(device.port())));
    EXPECT_TRUE(driver.events.wait([](auto& e) { return !test::emitted(e, "connected").empty(); }));

    // Each third element is a fragment that closes the valueId object and adds the value; the loop
    // supplies the text around it. In Z-Wave, command class 37 is the binary switch and 38 the
    // multilevel switch, whose levels are rounded and held to 0-99: 42.6 becomes 43, 250 becomes
    // 99 and -3 becomes 0. In setValue, numeric text is turned into a number ("112" to 112, "7" to
    // 7) while "porch" stays a string.
    const std::vector<std::tuple<std::string, Json, std::string>> rows = {
        {"turnOn", {}, R"({"commandClass":37,"endpoint":1,"property":"targetValue"},"value":true)"},
        {"turnOff", {}, R"({"commandClass":37,"endpoint":1,"property":"targetValue"},"value":false)"},
        {"setLevel", {{"value", 42.6}}, R"({"commandClass":38,"endpoint":1,"property":"targetValue"},"value":43)"},
        {"setLevel", {{"value", 250}}, R"({"commandClass":38,"endpoint":1,"property":"targetValue"},"value":99)"},
        {"setLevel", {{"value", -3}}, R"({"commandClass":38,"endpoint":1,"property":"targetValue"},"value":0)"},
        {"setValue", {{"commandClass", "112"}, {"property", "param"}, {"value", "7"}},
         R"({"commandClass":112,"endpoint":1,"property":"param"},"value":7)"},
        {"setValue", {{"commandClass", 112}, {"property", "label"}, {"value", "porch"}},
         R"({"commandClass":112,"endpoint":1,"property":"label"},"value":"porch")"},
    };
    // Message ids share one counter, and start_listening took 1. The seven rows use 2 to 8,
    // leaving 9 for the start_listening after the reconnect, so the counter must not restart with
    // a new connection.
    int id = 2;
    for (auto& [action, params, value] : rows) {
        SCOPED_TRACE(action + " " + params.dump());
        ASSERT_TRUE(driver.call(action, params).ok);
        expect_next(device, R"({"messageId":"vorn-)" + std::to_string(id++) +
                                R"(","command":"node.set_value","nodeId":5,"valueId":)" + value + "}");
    }

    auto updated = [](int node, int cc, const std::string& value) {
        return R"({"type":"event","event":{"source":"node","event":"value updated","nodeId":)" + std::to_string(node) +
               R"(,"args":{"commandClass":)" + std::to_string(cc) + R"(,"endpoint":1,"property":"currentValue","newValue":)" +
               value + "}}}";
    };
    // The other node's update is sent first, so by the time node 5's states have arrived it has
    // been handled as well. Only then does the absence of a state for node 6 mean something; its
    // event would also raise the valueUpdated count from 2 to 3.
    device.send(updated(6, 37, "true"));  // another node's
    device.send(updated(5, 37, "true"));
    device.send(updated(5, 38, "40"));
    expect_state(driver.events, {"node.on", "5", true});
    expect_state(driver.events, {"node.level", "5", 40});
    EXPECT_FALSE(driver.events.last_state("node.on", "6"));
    EXPECT_TRUE(driver.events.wait([](auto& e) { return test::emitted(e, "valueUpdated").size() >= 2; }));
    auto values = driver.events.emitted("valueUpdated");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].params.value_or(nullptr),
              Json({{"nodeId", 5}, {"commandClass", 37}, {"property", "currentValue"}, {"value", true}}));

    // A lost server: commands fail until the driver is back and listening again.
    device.drop();
    EXPECT_TRUE(driver.events.wait_log("Disconnected from zwave-js-server, reconnecting in 5000ms"));
    ASSERT_EQ(device.wait_connection(2), "/");
    expect_next(device, R"({"messageId":"vorn-)" + std::to_string(id) + R"(","command":"start_listening"})");
}

// ---- LG webOS

const std::string kPermissions = R"(["LAUNCH","LAUNCH_WEBAPP","APP_TO_APP","CLOSE","TEST_OPEN","TEST_PROTECTED",
    "CONTROL_AUDIO","CONTROL_DISPLAY","CONTROL_INPUT_JOYSTICK","CONTROL_INPUT_MEDIA_RECORDING",
    "CONTROL_INPUT_MEDIA_PLAYBACK","CONTROL_INPUT_TV","CONTROL_POWER","READ_APP_STATUS","READ_CURRENT_CHANNEL",
    "READ_INPUT_DEVICE_LIST","READ_NETWORK_STATE","READ_RUNNING_APPS","READ_TV_CHANNEL_LIST",
    "WRITE_NOTIFICATION_TOAST","READ_POWER_STATE","READ_COUNTRY_INFO"])";

TEST(LgWebos, RegistersWithItsKeyOrPairsAnew) {
    struct Row {
        std::string client_key;
        std::string register_extra;  // what the register payload carries beyond the manifest
    };
    // The extra text begins with its own comma because it is inserted after the manifest's closing
    // brace, inside the payload. Without a stored key the "client-key" member must be absent, not
    // present and empty.
    const std::vector<Row> rows = {{"", ""}, {"lg-key-Zq71-never-shown", R"(,"client-key":"lg-key-Zq71-never-shown")"}};
    for (auto& row : rows) {
        SCOPED_TRACE("client key '" + row.client_key + "'");
        WsDevice device;
        Json settings = row.client_key.empty() ? Json::object() : Json{{"clientKey", row.client_key}};
        RunningDriver driver("lg-webos", ws_config(device.port(), settings));
        ASSERT_EQ(device.wait_connection(), "/");
        // Member order is ignored in this comparison but array order is not, so the permissions
        // must be sent in the same order as kPermissions lists them.
        expect_next(device, R"({"type":"register","id":"vorn_1","payload":{"forcePairing":false,"pairingType":"PROMPT",
            "manifest":{"manifestVersion":1,"permissions":)" + kPermissions + "}" + row.register_extra + "}}");
        // Both replies carry the id of the register request. The driver must therefore not be done
        // with that id at the first "response", because the "registered" that completes the
        // pairing comes after it.
        device.send(R"({"type":"response","id":"vorn_1","payload":{"pairingType":"PROMPT"}})");
        device.send(R"({"type":"registered","id":"vorn_1","payload":{"client-key":"new-key-Zq72"}})");
        expect_state(driver.events, {"tv.paired", std::nullopt, true});
        EXPECT_TRUE(driver.events.wait([](auto& e) { return !test::emitted(e, "paired").empty(); }));
        // The new key is there to copy, never in a log line.
        EXPECT_EQ(driver.events.last_state("pairing.clientKey"), Json("new-key-Zq72"));
        EXPECT_TRUE(driver.events.wait_log("Paired. Copy"));
        // Only the log lines are searched for the new key, since the pairing.clientKey state is
        // meant to hold it. The configured key gets the wider check below.
        for (auto& line : driver.events.logs()) EXPECT_EQ(line.find("new-key-Zq72"), std::string::npos) << line;
        expect_never_shown(driver.events, row.client_key);
    }
}

TEST(LgWebos, RequestsAndTheTvGoingAway) {
    WsDevice device;
    RunningDriver driver("lg-webos", ws_config(device.port()));
    ASSERT_TRUE(device.wait_connection());
    // The register message used id vorn_1, so the requests count on from 2. They are sent before
    // the device has answered "registered", which means the driver must not hold commands back
    // until pairing is done.
    next_message(device);  // register
    const std::vector<std::tuple<std::string, Json, std::string>> rows = {
        {"turnOff", {}, R"("uri":"ssap://system/turnOff","payload":{})"},
        {"setVolume", {{"value", 33.4}}, R"("uri":"ssap://audio/setVolume","payload":{"volume":33})"},
        {"setVolume", {{"value", 180}}, R"("uri":"ssap://audio/setVolume","payload":{"volume":100})"},
        {"mute", {}, R"("uri":"ssap://audio/setMute","payload":{"mute":true})"},
        {"unmute", {}, R"("uri":"ssap://audio/setMute","payload":{"mute":false})"},
        {"launchApp", {{"appId", "netflix"}}, R"("uri":"ssap://com.webos.applicationManager/launch","payload":{"id":"netflix"})"},
        {"switchInput", {{"inputId", "HDMI_2"}}, R"("uri":"ssap://tv/switchInput","payload":{"inputId":"HDMI_2"})"},
    };
    int id = 2;
    for (auto& [action, params, rest] : rows) {
        SCOPED_TRACE(action + " " + params.dump());
        ASSERT_TRUE(driver.call(action, params).ok);
        expect_next(device, R"({"type":"request","id":"vorn_)" + std::to_string(id++) + R"(",)" + rest + "}");
    }
    // This reply carries no key, so the TV counts as paired while pairing.clientKey stays unset.
    device.send(R"({"type":"registered","id":"vorn_1","payload":{}})");
    expect_state(driver.events, {"tv.paired", std::nullopt, true});
    EXPECT_FALSE(driver.events.last_state("pairing.clientKey"));
    device.drop();
    // Waiting for the unpaired state makes sure the driver has noticed the drop before the next
    // command is given. The earlier mute succeeded and left no error, so the one found is from
    // this call.
    expect_state(driver.events, {"tv.paired", std::nullopt, false});
    ASSERT_TRUE(driver.call("mute").ok);
    EXPECT_EQ(action_failure(driver, "mute"), "Not connected") << "a command with no TV to take it fails";
}

// ---- Samsung Tizen

TEST(SamsungTizen, ChannelAddressWithAndWithoutToken) {
    const std::string channel = "/api/v2/channels/samsung.remote.control?name=Vm9ybg==";  // base64 of "Vorn"
    // The token is a further query parameter of the channel address, and without one the parameter
    // is left out altogether. The comparison covers the whole request target, so the order of the
    // parameters counts too.
    const std::vector<std::pair<std::string, std::string>> rows = {{"", channel}, {"11223344", channel + "&token=11223344"}};
    for (auto& [token, target] : rows) {
        SCOPED_TRACE("token '" + token + "'");
        WsDevice device;
        RunningDriver driver("samsung-tizen", ws_config(device.port(), token.empty() ? Json::object() : Json{{"token", token}}));
        EXPECT_EQ(device.wait_connection(), target);
    }
}

TEST(SamsungTizen, PairsSendsKeysAndUnpairsOnClose) {
    WsDevice device;
    RunningDriver driver("samsung-tizen", ws_config(device.port(), {{"token", "old-Zq81"}}));
    ASSERT_TRUE(device.wait_connection());
    // The TV hands out a token different from the configured one. The new one must appear in the
    // pairing.token state but in no log line.
    device.send(R"({"event":"ms.channel.connect","data":{"id":"x","token":"98765432"}})");
    expect_state(driver.events, {"tv.paired", std::nullopt, true});
    EXPECT_TRUE(driver.events.wait([](auto& e) { return !test::emitted(e, "paired").empty(); }));
    EXPECT_EQ(driver.events.last_state("pairing.token"), Json("98765432"));
    for (auto& line : driver.events.logs()) EXPECT_EQ(line.find("98765432"), std::string::npos) << line;

    const std::vector<std::tuple<std::string, Json, std::string>> rows = {
        {"turnOff", {}, "KEY_POWER"}, {"volumeUp", {}, "KEY_VOLUP"},  {"volumeDown", {}, "KEY_VOLDOWN"},
        {"mute", {}, "KEY_MUTE"},     {"pressKey", {{"key", "KEY_HDMI"}}, "KEY_HDMI"}};
    for (auto& [action, params, key] : rows) {
        SCOPED_TRACE(action);
        ASSERT_TRUE(driver.call(action, params).ok);
        // "Option" is the string "false", and a JSON boolean there would fail the comparison.
        // Fixed actions map to a key name of their own, while pressKey passes on the one it is
        // given.
        expect_next(device, R"({"method":"ms.remote.control","params":{"Cmd":"Click","DataOfCmd":")" + key +
                                R"(","Option":"false","TypeOfRemote":"SendRemoteKey"}})");
    }
    device.drop();
    expect_state(driver.events, {"tv.paired", std::nullopt, false});
    ASSERT_TRUE(driver.call("volumeUp").ok);
    EXPECT_EQ(action_failure(driver, "volumeUp"), "Not connected");
    expect_never_shown(driver.events, "old-Zq81");
}

// ---- Harmony Hub

TEST(HarmonyHub, EngineCommandsAndConfiguration) {
    FastClock clock(10);  // the button's release follows its press 200 ms later
    WsDevice device;
    RunningDriver driver("harmony-hub", ws_config(device.port()));
    ASSERT_EQ(device.wait_connection(), "/");
    ASSERT_TRUE(driver.events.wait_log("Connected to the hub"));  // the hub says nothing first
    const std::string engine = "vnd.logitech.harmony/vnd.logitech.harmony.engine?";
    // The ids run on through all commands of the connection: 1 to 3 for the single ones, then 4
    // and 5 for the two halves of a button press. The params are inserted as raw JSON.
    auto envelope = [&](int id, const std::string& cmd, const std::string& params) {
        return R"({"hubId":"vorn","timeout":30,"hbus":{"cmd":")" + engine + cmd + R"(","id":"vorn.)" + std::to_string(id) +
               R"(","params":)" + params + "}}";
    };
    ASSERT_TRUE(driver.call("startActivity", {{"activityId", "31337"}}).ok);
    expect_next(device, envelope(1, "startactivity", R"({"activityId":"31337","timestamp":0})"));
    // Turning off has no command of its own: it is a startactivity with the activity id "-1", sent
    // as a string.
    ASSERT_TRUE(driver.call("turnOff").ok);
    expect_next(device, envelope(2, "startactivity", R"({"activityId":"-1","timestamp":0})"));
    ASSERT_TRUE(driver.call("discoverConfig").ok);
    expect_next(device, envelope(3, "config", R"({"verb":"get","format":"json"})"));

    ASSERT_TRUE(driver.call("pressButton", {{"deviceId", "4242"}, {"command", "VolumeUp"}}).ok);
    for (auto [id, status] : {std::pair{4, "press"}, std::pair{5, "release"}}) {
        auto sent = next_message(device);
        // A reference into the message, so the erasures below change what is finally compared. The
        // timestamp varies and is only checked to be a number. The action is JSON inside a string,
        // so it is parsed and compared separately; as plain text, its member order would matter.
        // What remains must equal the envelope.
        auto& params = sent["hbus"]["params"];
        EXPECT_TRUE(params["timestamp"].is_number()) << sent.dump();
        params.erase("timestamp");
        EXPECT_EQ(Message::parse(params.value("action", "{}")), Message::parse(R"({"command":"VolumeUp","type":"IRCommand","deviceId":"4242"})"));
        params.erase("action");
        EXPECT_EQ(sent, Message::parse(envelope(id, "holdAction", std::string(R"({"status":")") + status + R"(","verb":"render"})")));
    }

    // The hub's answer has no request id and is recognised by its "cmd". Only the contents of
    // "data" are kept, stored as JSON text in discovery.config.
    device.send(R"({"cmd":"vnd.logitech.harmony/vnd.logitech.harmony.engine?config","code":200,"data":{"activity":[{"id":"31337","label":"Watch TV"}]}})");
    auto config = Json::parse(R"({"activity":[{"id":"31337","label":"Watch TV"}]})");
    ASSERT_TRUE(driver.events.wait([](auto& e) { return test::last_state(e, "discovery.config").has_value(); }));
    EXPECT_EQ(Json::parse(driver.events.last_state("discovery.config")->get<std::string>()), config);

    device.drop();
    // The driver has to have seen the close before turnOff is called again, or the command might
    // still be written to the old connection.
    ASSERT_TRUE(driver.events.wait_log("Connection closed"));
    ASSERT_TRUE(driver.call("turnOff").ok);
    EXPECT_EQ(action_failure(driver, "turnOff"), "Not connected") << "a command with no hub to take it fails";
}

// ---- Sense

TEST(SenseEnergy, LoginWithoutCredentialsReachesNothing) {
    // No device is started and the connection names no host. The call itself is accepted, as it is
    // only queued, and the failure follows as an error of the action. One missing setting is
    // enough: the email is given here, yet the message names both.
    RunningDriver driver("sense-energy", Json{{"connection", {{"transport", "http"}}}, {"settings", {{"email", "a@b.c"}}}});
    ASSERT_TRUE(driver.call("login").ok);
    EXPECT_EQ(action_failure(driver, "login"), "email and password settings are required");
}

}  // namespace
}  // namespace vorn::drivers_test
