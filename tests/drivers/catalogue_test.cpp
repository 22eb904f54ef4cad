// Checks over the whole built-in catalogue: manifest shape and a start of every driver with an
// empty configuration.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "tests/drivers/support/catalogue_entries.hpp"
#include "tests/drivers/support/driver_harness.hpp"
#include "tests/drivers/support/test_ciphers.hpp"
#include "tests/drivers/support/mqtt_packets.hpp"

namespace vorn::drivers_test {
namespace {

const std::vector<std::string> kManifestKeys = {"id",       "displayName", "icon",   "version", "category",
                                                "connection", "settings",  "actions", "events", "states"};
const std::set<std::string> kCategories = {"light", "switch", "climate", "security", "media", "sensor", "generic"};
const std::set<std::string> kActionRoles = {"on", "off", "level", "disarm", "arm", "toggle"};
const std::set<std::string> kStateRoles = {"on", "level", "status"};
const std::set<std::string> kTransports = {"http", "tcp"};
// The drivers that document instance-keyed states in their manifests.
const std::set<std::string> kPerInstanceDrivers = {"dsc-powerseries", "eisy",        "govee",   "homeassistant",
                                                   "honeywell-vista", "http-relay",  "lifx",    "lutron-caseta",
                                                   "philips-hue",     "shelly",      "zone-hub", "zwave-js"};
const std::set<std::string> kPerInstanceKinds = {"zone", "address", "entityId", "lightId", "partition",
                                                 "device", "relay", "id", "node"};

void check_fields(const std::string& where, const Json& fields, const std::set<std::string>& types) {
    ASSERT_TRUE(fields.is_array()) << where;
    for (auto& f : fields) {
        EXPECT_TRUE(f.contains("key") && f["key"].is_string()) << where;
        EXPECT_TRUE(f.contains("label") && f["label"].is_string()) << where;
        EXPECT_TRUE(types.count(f.value("type", ""))) << where << " " << f.dump();
    }
}

TEST(DriverCatalogue, ManifestsFollowTheContract) {
    const std::regex id_pattern("^[a-z0-9-]+$");
    for (auto& id : driver_ids()) {
        SCOPED_TRACE(id);
        Json m;
        ASSERT_NO_THROW(m = manifest_of(id));
        std::vector<std::string> keys;
        for (auto& [k, v] : m.items()) keys.push_back(k);
        EXPECT_EQ(keys, kManifestKeys);
        EXPECT_EQ(m.value("id", ""), id);
        EXPECT_TRUE(std::regex_match(id, id_pattern));
        EXPECT_EQ(m.value("version", ""), "0.1.0");
        EXPECT_LE(m.value("displayName", "").size(), 56u * 2);  // UTF-8 names may use two bytes a letter
        auto& cat = m["category"];
        if (cat.is_array()) {
            for (auto& c : cat) EXPECT_TRUE(kCategories.count(c.get<std::string>()));
        } else {
            EXPECT_TRUE(kCategories.count(cat.get<std::string>()));
        }
        auto& conn = m["connection"];
        std::set<std::string> conn_types = {"string", "number"};
        if (conn.value("kind", "") == "choice") {
            ASSERT_TRUE(conn["options"].is_array() && !conn["options"].empty());
            for (auto& o : conn["options"]) {
                EXPECT_TRUE(o.contains("id") && o.contains("label"));
                EXPECT_TRUE(kTransports.count(o.value("transport", "")));
                check_fields(id + " connection", o["fields"], conn_types);
            }
        } else {
            EXPECT_TRUE(kTransports.count(conn.value("kind", "")));
            check_fields(id + " connection", conn["fields"], conn_types);
        }
        check_fields(id + " settings", m["settings"], {"string", "password", "number", "keyvalue", "boolean"});
        ASSERT_TRUE(m["actions"].is_array());
        EXPECT_FALSE(m["actions"].empty());
        std::set<std::string> action_ids;
        for (auto& a : m["actions"]) {
            EXPECT_TRUE(action_ids.insert(a.value("id", "")).second) << "duplicate action " << a.dump();
            EXPECT_TRUE(a.contains("label") && a["params"].is_array()) << a.dump();
            if (a.contains("role")) {
                EXPECT_TRUE(kActionRoles.count(a["role"].get<std::string>()));
            }
            for (auto& p : a["params"])
                EXPECT_TRUE(std::set<std::string>({"string", "number", "select", "boolean"}).count(p.value("type", "")))
                    << p.dump();
        }
        for (auto& e : m["events"]) EXPECT_TRUE(e.contains("id") && e.contains("label") && e["params"].is_array());
        for (auto& s : m["states"]) {
            EXPECT_TRUE(s.contains("id"));
            if (s.contains("role")) {
                EXPECT_TRUE(kStateRoles.count(s["role"].get<std::string>()));
            }
            if (s.contains("type")) {
                EXPECT_TRUE(std::set<std::string>({"number", "string", "boolean"}).count(s["type"].get<std::string>()));
            }
            if (s.contains("perInstance")) {
                EXPECT_TRUE(kPerInstanceDrivers.count(id)) << "perInstance on " << s.dump();
                EXPECT_TRUE(kPerInstanceKinds.count(s["perInstance"].get<std::string>())) << s.dump();
            }
        }
        auto source = read_text(drivers_dir() / id / "driver.js");
        EXPECT_EQ(source.rfind("\"use strict\";", 0), 0u) << "driver.js begins with \"use strict\"";
        EXPECT_NE(source.find("function create(ctx)"), std::string::npos) << "driver.js defines create(ctx)";
        auto last_line = source.substr(source.rfind('\n', source.size() - 2) + 1);
        EXPECT_EQ(last_line, "module.exports = { create };\n") << "driver.js ends by exporting create";
    }
}

// Every folder is a catalogue driver, named, filed and connected the way users know it.
TEST(DriverCatalogue, ManifestsMatchTheCatalogue) {
    std::map<std::string, const CatalogueEntry*> by_id;
    for (auto& entry : catalogue_entries()) by_id[entry.id] = &entry;
    for (auto& id : driver_ids()) {
        SCOPED_TRACE(id);
        auto found = by_id.find(id);
        ASSERT_NE(found, by_id.end()) << "not a catalogue driver";
        const CatalogueEntry& entry = *found->second;
        auto m = manifest_of(id);
        EXPECT_EQ(m.value("displayName", ""), entry.display_name);
        std::vector<std::string> categories;
        if (m["category"].is_array()) categories = m["category"].get<std::vector<std::string>>();
        else categories.push_back(m["category"].get<std::string>());
        EXPECT_EQ(categories, entry.categories);
        auto& conn = m["connection"];
        bool choice = conn.value("kind", "") == "choice";
        const Json& first = choice ? conn["options"][0] : conn;
        EXPECT_EQ(choice ? "choice:" + first.value("id", "") : conn.value("kind", ""), entry.connection);
        EXPECT_EQ(choice ? first.value("transport", "") : conn.value("kind", ""), entry.transport);
    }
}

// Every driver declares the actions, states and events its family's tables give it, with the
// same roles (the bindings and dashboards read them) and event parameters.
TEST(DriverCatalogue, ManifestsMatchTheirFamilyTables) {
    std::map<std::string, const FamilyEntry*> by_id;
    for (auto& entry : family_entries()) by_id[entry.id] = &entry;
    auto items = [](const Json& list, const std::vector<FamilyItem>& expected) {
        std::vector<FamilyItem> got;
        for (std::size_t i = 0; i < list.size(); ++i) {
            FamilyItem item{list[i].value("id", ""), list[i].value("role", "")};
            // A table without a role column leaves the role unchecked.
            if (i < expected.size() && !expected[i].role) item.role = std::nullopt;
            got.push_back(item);
        }
        return got;
    };
    auto text = [](const std::vector<FamilyItem>& list) {
        std::string out;
        for (auto& item : list) out += item.id + (item.role ? "(" + *item.role + ") " : " ");
        return out;
    };
    for (auto& id : driver_ids()) {
        SCOPED_TRACE(id);
        auto found = by_id.find(id);
        ASSERT_NE(found, by_id.end()) << "no family table entry";
        const FamilyEntry& entry = *found->second;
        auto m = manifest_of(id);
        EXPECT_EQ(text(items(m["actions"], entry.actions)), text(entry.actions)) << "actions";
        EXPECT_EQ(text(items(m["states"], entry.states)), text(entry.states)) << "states";
        std::string events, expected_events;
        for (auto& e : m["events"]) events += e.value("id", "") + e["params"].dump() + " ";
        for (auto& e : entry.events) expected_events += e.id + Json(e.params).dump() + " ";
        EXPECT_EQ(events, expected_events) << "events";
    }
}

TEST(DriverCatalogue, AllDriversAndTheirTotals) {
    auto ids = driver_ids();
    ASSERT_EQ(ids.size(), 147u);
    std::size_t actions = 0, events = 0, states = 0, settings = 0;
    for (auto& id : ids) {
        auto m = manifest_of(id);
        actions += m["actions"].size();
        events += m["events"].size();
        states += m["states"].size();
        settings += m["settings"].size();
    }
    std::vector<std::string> catalogue_ids;
    for (auto& entry : catalogue_entries()) catalogue_ids.push_back(entry.id);
    EXPECT_EQ(ids, catalogue_ids);
    EXPECT_EQ(actions, 549u);
    EXPECT_EQ(events, 89u);
    // The family tables declare 288 states between them (the catalogue summary says 289, but no
    // driver's own table holds another): each driver's table is what its manifest follows.
    EXPECT_EQ(states, 288u);
    EXPECT_EQ(settings, 302u);
}

// Every driver starts and connects with empty objects, and nothing it runs throws.
TEST(DriverCatalogue, EveryDriverStartsWithAnEmptyConfiguration) {
    for (auto& id : driver_ids()) {
        SCOPED_TRACE(id);
        auto config = Json{{"connection", Json::object()}, {"settings", Json::object()}};
        std::unique_ptr<RunningDriver> driver;
        ASSERT_NO_THROW(driver = std::make_unique<RunningDriver>(id, config));
        driver->call("__no_such_action");  // answered after the start and the connect are handled
        for (auto& e : driver->events.of<DriverErrorEvent>())
            if (e.where != "connection") ADD_FAILURE() << e.where << ": " << e.message;
    }
}

// Whatever a device (or something posing as one) sends, a driver reading TCP must not throw or
// hang: random bytes, a long line with no end, and lines that look almost right.
TEST(DriverCatalogue, TcpDriversSurviveGarbage) {
    std::mt19937 random(20261217);
    std::string noise(48 * 1024, '\0');
    for (auto& c : noise) c = char(random() & 0xFF);
    const std::vector<std::string> blocks = {
        noise.substr(0, 1000), noise.substr(1000),    std::string(70000, 'A'),  "\r\n\n\r;;;\r\n",
        "{\"a\":[1,2\r\n",        "%1POWR=\r",            "ISCP\0\0\0\x10\xff\xff\xff\xff\x01\0\0\0",
        "\x02\x19\0\0\0\x05",   "~OUTPUT,,1,\r\n",      std::string("\xAA\xFF\x00\x00", 4) + "\r\n"};
    for (auto& id : driver_ids()) {
        auto m = manifest_of(id);
        auto& conn = m["connection"];
        const Json& first = conn.value("kind", "") == "choice" ? conn["options"][0] : conn;
        if (first.value("transport", first.value("kind", "")) != "tcp") continue;
        SCOPED_TRACE(id);
        TcpDevice device;
        RunningDriver driver(id, tcp_config(device.port()));
        ASSERT_TRUE(device.accept());
        ASSERT_TRUE(driver.wait_connected());
        try {
            device.send_blocks(blocks);
        } catch (const boost::system::system_error&) {
            // the driver hung up on a stream it could no longer follow (MQTT's lengths): as good an answer
        }
        EXPECT_TRUE(driver.call("__no_such_action").error == "Unknown action: __no_such_action");  // still answering
        for (auto& e : driver.events.of<DriverErrorEvent>())
            if (e.where != "connection") ADD_FAILURE() << e.where << ": " << e.message;
    }
}

// A command per driver whose bytes are known. Sent after the refused calls, it shows that they
// wrote nothing: the device must have received exactly `expect`, what the driver writes when it
// connects followed by the command.
struct ProbeCommand {
    std::string action;
    Json params;
    std::string expect;
    std::string greeting = {};        // what the device says first, for drivers that wait for it ...
    std::string greeted_log = {};     // ... and the log line that shows the driver read it
    Json settings = Json::object();   // what the driver needs before it sends anything
};

const std::map<std::string, ProbeCommand>& probe_commands() {
    using namespace std::string_literals;
    static const std::map<std::string, ProbeCommand> probes = {
        {"anthem-avr", {"powerOn", {}, "Z1POW1;"}},
        {"avpro-edge", {"route", {{"input", 1}, {"output", 2}}, "SET OUT2 VS IN1\r"}},
        {"biamp-tesira", {"toggle", {{"tag", "Mute"}, {"attribute", "mute"}}, "Mute toggle mute 1\n"}},
        {"crown-hiqnet",
         {"getParameter", {{"paramId", 1}}, hex("02 19 0000001D FFFE00000000 0001 00 010000 0103 0000 05 0001 0001 0001")}},
        {"denon-avr", {"turnOn", {}, "PW?\rMV?\rMU?\rSI?\rPWON\r"}},
        {"dsc-powerseries", {"armAway", {}, "0301C4\r\n"}},
        // the hello at connect, then a switch command for entity 5
        {"esphome", {"turnOn", {}, hex("00 06 01 0A04") + "vorn" + hex("00 07 21 0D05000000 1001"), {}, {}, {{"entityKey", 5}}}},
        {"extron-matrix", {"tie", {{"input", 1}, {"output", 2}}, "1*2!\r\n"}},
        // MQTT clients: CONNECT at connect, then the PUBLISH (the broker's CONNACK never comes here)
        {"frigate", {"setDetect", {{"on", true}}, mqtt_connect("vorn-frigate") + mqtt_publish("frigate//detect/set", "ON")}},
        {"furman-pwm", {"sequencerOn", {}, "!SEQ_ON\r"}},
        // sends only its new-session request until the controller answers
        {"hai-omnilink", {"disarm", {}, hex("0001 0100")}},
        {"global-cache", {"setStateOn", {}, "setstate,1:1,1\r"}},
        {"heos", {"play", {}, "heos://player/get_players\r\nheos://player/set_play_state?pid=&state=play\r\n"}},
        {"honeywell-vista", {"sendKeys", {{"keys", "1"}}, "^03,1,1$\r\n"}},
        {"justaddpower", {"setChannel", {{"channel", 3}}, "channel -v 3\r"}},
        {"kramer-matrix", {"route", {{"output", 2}, {"input", 3}}, "#ROUTE 1,2,3\r"}},
        {"lg-display", {"powerOn", {}, "ka 01 01\r"}},
        {"lutron-caseta", {"lightOn", {{"id", "5"}}, "#OUTPUT,5,1,100\r\n"}},
        {"lutron-homeworks", {"pressButton", {{"integrationId", "5"}, {"component", 2}}, "#DEVICE,5,2,3\r\n"}},
        {"onkyo-pioneer", {"powerOn", {}, hex("49534350 00000010 00000008 01000000") + "!1PWR01\r"}},
        {"panasonic-display", {"powerOn", {}, "00PON\r", "NTCONTROL 0\rgreeted\r", "greeted"}},
        // sends only its connect request, the default module password under itself, until the
        // module answers
        {"paradox", {"disarm", {}, hex("AA 2000 03 01 F0 000000 01 EE EE 00000000") +
                                       aes_ecb(true, "kimbert" + std::string(25, '\0'), "kimbert" + std::string(25, '\0'))}},
        {"pjlink", {"powerOn", {}, "%1POWR 1\r"}},
        {"qsys-core",
         {"getControl", {{"name", "Gain"}}, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"Control.Get\",\"params\":[\"Gain\"]}\0"s}},
        {"russound-rnet", {"sendRawPacket", {{"hexBody", "01"}}, hex("F0 01 01 F7")}},
        {"samsung-mdc", {"powerOn", {}, hex("AA 11 FE 01 01 11")}},
        {"sony-bravia", {"powerOn", {}, "*SCPOWR0000000000000001\n"}},
        // without a local key nothing is sent, not even the query at connect
        {"tuya-local", {"query", {}, ""}},
        // {"system":{"get_sysinfo":{}}} at connect and for "refresh"
        {"tplink-kasa", {"refresh", {}, hex("0000001dd0f281f88bff9af7d5ef94b6d1b4c09fec95e68fe187e8caf08bf68bf6"
                                           "0000001dd0f281f88bff9af7d5ef94b6d1b4c09fec95e68fe187e8caf08bf68bf6")}},
        {"wyrestorm", {"disconnect", {{"rxAlias", "Display1"}}, "matrix set NULL Display1\r\n"}},
        {"zigbee2mqtt",
         {"setBrightness", {{"value", 128}},
          mqtt_connect("vorn-zigbee2mqtt") + mqtt_publish("zigbee2mqtt//set", "{\"state\":\"ON\",\"brightness\":128}")}},
    };
    return probes;
}

// Parameters that may be left out although the manifest gives them no default.
const std::set<std::pair<std::string, std::string>> kOptionalWithoutDefault = {
    {"dsc-powerseries", "code"},  // the access code setting stands in
    {"honeywell-vista", "code"},
};

// Parameters read as hex bytes separated by white space, where a line break only separates: only
// the bytes go out.
const std::set<std::pair<std::string, std::string>> kLineBreakSeparates = {{"russound-rnet", "hexBody"}};

// A value each parameter accepts: its default, else the first option, else 1.
Json acceptable_value(const Json& param) {
    if (param.contains("default")) return param["default"];
    if (param.value("type", "") == "select" && param["options"].is_array() && !param["options"].empty())
        return param["options"][0];
    if (param.value("type", "") == "boolean") return true;
    if (param.value("type", "") == "number") return 1;
    return "1";
}

// Bytes as text, anything outside printable ASCII as \xNN.
std::string printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

bool drives_over_tcp(const Json& manifest) {
    auto& conn = manifest["connection"];
    if (conn.value("kind", "") != "choice") return conn.value("kind", "") == "tcp";
    for (auto& option : conn["options"])
        if (option.value("transport", "") == "tcp") return true;
    return false;
}

// Calls the action and waits for the error it must report, which names the parameter at fault.
void expect_refused(RunningDriver& driver, const std::string& action, const Json& params, const std::string& key) {
    const std::string where = "action:" + action;
    auto refusals = [&](const std::vector<DriverEvent>& events) {
        std::vector<std::string> messages;
        for (auto& e : test::of_kind<DriverErrorEvent>(events))
            if (e.where == where) messages.push_back(e.message);
        return messages;
    };
    auto before = refusals(driver.events.events()).size();
    driver.call(action, params);
    ASSERT_TRUE(driver.events.wait([&](const auto& events) { return refusals(events).size() > before; }))
        << action << " " << params.dump() << " was not refused";
    auto message = refusals(driver.events.events()).back();
    EXPECT_NE(message.find(key), std::string::npos) << action << " " << params.dump() << ": " << message;
}

// An action called with a parameter missing, or with a line break in one (which would end the
// command early and start another), reports an error naming the parameter and writes nothing:
// no "NaN" or "undefined" on the wire, no second command.
TEST(DriverCatalogue, TcpDriversRefuseMissingParametersAndLineBreaks) {
    const std::vector<std::string> line_breaks = {"1\rZ9POW0", "1\nZ9POW0", "1\r\n#OUTPUT,1,1,0"};
    for (auto& id : driver_ids()) {
        auto m = manifest_of(id);
        if (!drives_over_tcp(m)) continue;
        bool has_params = false;
        for (auto& action : m["actions"]) has_params = has_params || !action["params"].empty();
        if (!has_params) continue;
        SCOPED_TRACE(id);
        auto probe = probe_commands().find(id);
        ASSERT_NE(probe, probe_commands().end()) << "no probe command";

        TcpDevice device;
        RunningDriver driver(id, tcp_config(device.port(), probe->second.settings));
        ASSERT_TRUE(device.accept());
        ASSERT_TRUE(driver.wait_connected());
        if (!probe->second.greeting.empty()) {
            device.send(probe->second.greeting);
            ASSERT_TRUE(driver.events.wait_log(probe->second.greeted_log));
        }
        for (auto& action : m["actions"]) {
            const std::string action_id = action.value("id", "");
            Json acceptable = Json::object();
            for (auto& param : action["params"]) acceptable[param.value("key", "")] = acceptable_value(param);
            for (auto& param : action["params"]) {
                const std::string key = param.value("key", "");
                if (!param.contains("default") && !kOptionalWithoutDefault.count({id, key})) {
                    Json missing = acceptable;
                    missing.erase(key);
                    expect_refused(driver, action_id, missing, key);
                }
                for (auto& value : line_breaks) {
                    if (kLineBreakSeparates.count({id, key})) break;
                    Json broken = acceptable;
                    broken[key] = value;
                    expect_refused(driver, action_id, broken, key);
                }
            }
        }
        ASSERT_TRUE(driver.call(probe->second.action, probe->second.params).ok);
        EXPECT_TRUE(device.wait_received(probe->second.expect)) << "received: " << printable(device.received());
        for (auto& e : driver.events.of<DriverErrorEvent>())
            if (e.where.rfind("action:", 0) != 0) ADD_FAILURE() << e.where << ": " << e.message;
    }
}

// No driver shows a password setting in what it reports, whatever it is asked: each "password"
// setting gets a text of its own, the device (for TCP drivers) prompts for a login, and every
// action is called with no parameters.
TEST(DriverCatalogue, PasswordSettingsNeverShow) {
    const std::vector<std::string> prompts = {"login: ", "password: ", "\r\nLogin:\r\n", "OK\r\n", "5053CD\r\n",
                                              "5000052A\r\n", "GNET> ", "PJLINK 1 498e4a67\r", "NTCONTROL 1 09b075be\r"};
    for (auto& id : driver_ids()) {
        SCOPED_TRACE(id);
        auto m = manifest_of(id);
        Json settings = Json::object();
        std::vector<std::string> secrets;
        for (auto& field : m["settings"]) {
            if (field.value("type", "") != "password") continue;
            secrets.push_back("Zq" + std::to_string(secrets.size()) + "-never-shown-" + field.value("key", ""));
            settings[field.value("key", "")] = secrets.back();
        }
        if (secrets.empty()) continue;
        auto& conn = m["connection"];
        const Json& first = conn.value("kind", "") == "choice" ? conn["options"][0] : conn;
        bool tcp = first.value("transport", first.value("kind", "")) == "tcp";
        TcpDevice device;
        Json config = tcp_config(device.port(), settings);
        if (!tcp) config["connection"]["transport"] = "http";
        RunningDriver driver(id, config);
        if (tcp) {
            ASSERT_TRUE(device.accept());
            ASSERT_TRUE(driver.wait_connected());
            device.send_blocks(prompts);
        }
        for (auto& action : m["actions"]) driver.call(action.value("id", ""));
        if (tcp) ASSERT_TRUE(driver.wait_settled(device));  // the prompts are answered
        for (auto& secret : secrets) expect_never_shown(driver.events, secret);
    }
}

}  // namespace
}  // namespace vorn::drivers_test
