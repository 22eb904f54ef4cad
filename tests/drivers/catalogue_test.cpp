// Checks over the whole built-in catalogue: manifest shape and a start of every driver with an
// empty configuration.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <set>

#include "tests/drivers/support/catalogue_entries.hpp"
#include "tests/drivers/support/driver_harness.hpp"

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

TEST(DriverCatalogue, TotalsOnceComplete) {
    auto ids = driver_ids();
    if (ids.size() < 147) GTEST_SKIP() << ids.size() << " of 147 built-in drivers exist";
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
    EXPECT_EQ(states, 289u);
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
        for (auto& e : driver->events.all<DriverErrorEvent>())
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
        FakeDevice device;
        RunningDriver driver(id, tcp_config(device.port()));
        ASSERT_TRUE(device.accept());
        ASSERT_TRUE(driver.wait_connected());
        device.send_blocks(blocks);
        EXPECT_TRUE(driver.call("__no_such_action").error == "Unknown action: __no_such_action");  // still answering
        for (auto& e : driver.events.all<DriverErrorEvent>())
            if (e.where != "connection") ADD_FAILURE() << e.where << ": " << e.message;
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
        FakeDevice device;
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
