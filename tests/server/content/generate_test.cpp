// Generation of bindings from the instances' manifests: roles by category, the categories a
// manifest names, instances already bound, and the instance key found in a running driver's states.
#include <gtest/gtest.h>

#include "content_fixture.hpp"
#include "server/content/bindings_generate.hpp"

namespace vorn {
namespace {

struct TestInstance {
    std::string id;
    std::string manifest;  // JSON text
};

// The length of `added` is the number of presses, each working on the document the last one left:
// {1, 0} means the first press adds a binding and the second finds the instance already bound.
// `expected` describes the document after the last press.
struct Case {
    std::string name;
    std::vector<TestInstance> instances;
    std::vector<std::size_t> added;  // per press of the button
    std::string expected;            // categories that end up holding bindings; "<random>" for drawn ids
    std::string stored = "{}";       // the document before the first press
};

// The roles fill the five references in LAMP_BINDING: the actions' on, off and level give onFn,
// offFn and levelFn, and the states' on and level give onState and levelState.
const std::string LIGHT = R"({"displayName": "Lamp", "category": "light",
    "actions": [{"id": "on", "role": "on"}, {"id": "off", "role": "off"}, {"id": "dim", "role": "level"}],
    "states": [{"id": "power", "role": "on"}, {"id": "bright", "role": "level"}]})";
// Its binding holds a levelFn alone. Only references with the kind "action" mark an instance as
// bound, and levelFn has no kind, so each press adds another: {1, 1}.
const std::string LEVEL_ONLY = R"({"displayName": "Dimmer", "category": "light", "actions": [{"id": "dim", "role": "level"}]})";
const std::string SWITCH_ON_OFF = R"({"displayName": "Plug", "actions": [{"id": "on", "role": "on"}, {"id": "off", "role": "off"}]})";

// Key order counts, since expect_matches() compares keys in sequence. There is no stateSuffix
// because the records in this test are given no states to take one from.
const std::string LAMP_BINDING = R"({"id": "<random>", "name": "Lamp",
    "onFn": {"kind": "action", "instanceId": "lamp", "actionId": "on"},
    "offFn": {"kind": "action", "instanceId": "lamp", "actionId": "off"},
    "levelFn": {"instanceId": "lamp", "actionId": "dim"},
    "onState": {"instanceId": "lamp", "stateId": "power"},
    "levelState": {"instanceId": "lamp", "stateId": "bright"}, "fixedArgs": {}})";

// The entries copy LIGHT, LAMP_BINDING and the other strings during static initialisation, which
// follows the order of definition in a file, so those must stay above. In the cases with a stored
// document, an instance counts as bound when a reference of kind "action" names it and the binding
// has no fixed arguments: {"zone": 2} lets a second binding be added, while the malformed [] is
// taken as no arguments and blocks it.
const Case CASES[] = {
    {"all five references of a light, no suffix while stopped", {{"lamp", LIGHT}}, {1, 0},
     R"({"light": [)" + LAMP_BINDING + "]}"},
    {"no instances", {}, {0}, "{}"},
    {"a dimmer with only a level action is added on every press: levelFn has no kind", {{"dim", LEVEL_ONLY}}, {1, 1},
     R"({"light": [{"id": "<random>", "name": "Dimmer", "levelFn": {"instanceId": "dim", "actionId": "dim"}, "fixedArgs": {}},
                   {"id": "<random>", "name": "Dimmer", "levelFn": {"instanceId": "dim", "actionId": "dim"}, "fixedArgs": {}}]})"},
    {"no category is generic", {{"plug", SWITCH_ON_OFF}}, {1},
     R"({"generic": [{"id": "<random>", "name": "Plug", "onFn": {"kind": "action", "instanceId": "plug", "actionId": "on"},
                      "offFn": {"kind": "action", "instanceId": "plug", "actionId": "off"}, "fixedArgs": {}}]})"},
    {"a category that is no text nor list is generic too",
     {{"p", R"({"category": 5, "actions": [{"id": "go", "role": "on"}]})"}}, {1},
     R"({"generic": [{"id": "<random>", "name": null, "onFn": {"kind": "action", "instanceId": "p", "actionId": "go"}, "fixedArgs": {}}]})"},
    {"of sensor and switch only switch is made",
     {{"s", R"({"displayName": "S", "category": ["sensor", 3, "switch"], "actions": [{"id": "on", "role": "on"}]})"}}, {1},
     R"({"switch": [{"id": "<random>", "name": "S", "onFn": {"kind": "action", "instanceId": "s", "actionId": "on"}, "fixedArgs": {}}]})"},
    {"one binding in each category named",
     {{"s", R"({"displayName": "S", "category": ["light", "media"], "actions": [{"id": "on", "role": "on"}]})"}}, {2},
     R"({"light": [{"id": "<random>", "name": "S", "onFn": {"kind": "action", "instanceId": "s", "actionId": "on"}, "fixedArgs": {}}],
         "media": [{"id": "<random>", "name": "S", "onFn": {"kind": "action", "instanceId": "s", "actionId": "on"}, "fixedArgs": {}}]})"},
    {"climate, sensor, custom and unknown categories and lists without texts make nothing",
     {{"a", R"({"category": "climate", "actions": [{"id": "on", "role": "on"}]})"},
      {"b", R"({"category": "sensor", "actions": [{"id": "on", "role": "on"}]})"},
      {"c", R"({"category": "garden", "actions": [{"id": "on", "role": "on"}]})"},
      {"d", R"({"category": [], "actions": [{"id": "on", "role": "on"}]})"},
      {"e", R"({"category": [1, null], "actions": [{"id": "on", "role": "on"}]})"}},
     {0}, "{}"},
    {"security arms and disarms, with no level and no states",
     {{"panel", R"({"displayName": "Panel", "category": "security",
                    "actions": [{"id": "dim", "role": "level"}, {"id": "away", "role": "arm"}, {"id": "off", "role": "disarm"}],
                    "states": [{"id": "armed", "role": "on"}]})"}},
     {1, 0},
     R"({"security": [{"id": "<random>", "name": "Panel", "onFn": {"kind": "action", "instanceId": "panel", "actionId": "away"},
                       "offFn": {"kind": "action", "instanceId": "panel", "actionId": "off"}, "fixedArgs": {}}]})"},
    {"a security panel without arm or disarm makes nothing",
     {{"panel", R"({"category": "security", "actions": [{"id": "on", "role": "on"}]})"}}, {0}, "{}"},
    {"first role in manifest order wins; odd entries are passed over; a missing id is null",
     {{"x", R"({"displayName": {"en": "X"}, "category": "switch",
                "actions": [{"id": "a", "role": 5}, "text", {"role": "on"}, {"id": "b", "role": "on"}],
                "states": {"not": "a list"}})"}},
     {1},
     R"({"switch": [{"id": "<random>", "name": {"en": "X"}, "onFn": {"kind": "action", "instanceId": "x", "actionId": null},
                     "fixedArgs": {}}]})"},
    {"a manifest without actions makes nothing", {{"x", R"({"category": "light", "actions": 5})"}}, {0}, "{}"},
    {"a binding with fixed arguments doesn't count as bound", {{"lamp", LIGHT}}, {1},
     R"({"light": [{"id": "card", "onFn": {"kind": "action", "instanceId": "lamp", "actionId": "on"}, "fixedArgs": {"zone": 2}},)" +
         LAMP_BINDING + "]}",
     R"({"light": [{"id": "card", "onFn": {"kind": "action", "instanceId": "lamp", "actionId": "on"}, "fixedArgs": {"zone": 2}}]})"},
    {"a stored binding that calls the instance counts, even unnormalised", {{"lamp", LIGHT}}, {0},
     R"({"light": ["junk", {"offFn": {"kind": "action", "instanceId": "lamp"}, "fixedArgs": []}]})",
     R"({"light": ["junk", {"offFn": {"kind": "action", "instanceId": "lamp"}, "fixedArgs": []}]})"},
    {"references without the action kind, or of another instance, don't count", {{"lamp", LIGHT}}, {1},
     R"({"light": [{"levelFn": {"instanceId": "lamp", "actionId": "dim"}}, {"onFn": {"kind": "action", "instanceId": "other"}},)" +
         LAMP_BINDING + "]}",
     R"({"light": [{"levelFn": {"instanceId": "lamp", "actionId": "dim"}}, {"onFn": {"kind": "action", "instanceId": "other"}}]})"},
};

TEST(GenerateBindings, Cases) {
    // Declared outside the loop, so it outlives the Instances of each case, which are built on it.
    asio::thread_pool pool(1);
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        LiveHub hub = live_hub_new();
        Instances instances({"config.json", DiskFolder{"drivers"}, hub, std::make_shared<AutomationEventQueue>()}, pool);
        for (const TestInstance& instance : c.instances) {
            // The record is handed over ready-made instead of being started from a driver folder,
            // so the manifest is exactly the case's text.
            InstanceRecord record;
            record.saved.id = instance.id;
            record.saved.driver = "test";
            record.manifest = Json::parse(instance.manifest);
            instances.adopt(std::move(record));
        }
        // Gives the document its lists but leaves their items alone: the "junk" entry of one case
        // reaches the generator as it is and must survive it.
        BindingsDoc doc = reshape_stored_bindings(Json::parse(c.stored));
        for (std::size_t added : c.added) {
            auto result = generate_bindings(std::move(doc), instances);
            EXPECT_EQ(result.added, added);
            doc = std::move(result.doc);
        }
        Json expected = Json::parse(c.expected);
        // Built-in categories the case doesn't name must come out as empty lists, so a binding put
        // in the wrong place fails too. Custom categories, "glbs" and "pages" aren't compared.
        for (auto category : BUILTIN_CATEGORY_IDS) {
            std::string key(category);
            test::expect_matches(expected.contains(key) ? expected[key] : Json::array(), doc[key], key);
        }
    }
    pool.join();
}

// The suffix is what follows the id and a "#" in a state's key, and it is given only when the
// states leave no doubt about it.
TEST(GenerateBindings, InstanceKeyOfAState) {
    using States = std::vector<std::pair<std::string, Json>>;
    struct Row {
        States states;
        // A manifest's id can be of any JSON kind; one that is no text gives no suffix, even where
        // its printed form would match, as null does with "null#2".
        Json id;
        // nullopt means that no suffix was settled on, whereas an empty text is a suffix that was
        // found: "power#" gives "".
        std::optional<std::string> suffix;
    };
    // For "power", the key "power#2" beside "level#3" gives "2", since other states are passed
    // over. "power#1" with "power#2" is ambiguous and gives none, and so does a plain "power" next
    // to "power#2". "powerful#2" is no match because the "#" must come straight after the id, and
    // only that "#" splits, so "power#a#b" gives "a#b".
    const Row rows[] = {
        {{{"power#2", true}, {"level#3", 1}}, "power", "2"},
        {{{"power#1", true}, {"power#2", false}}, "power", std::nullopt},
        {{{"power#2", true}, {"power", true}}, "power", std::nullopt},
        {{{"power#", true}}, "power", ""},
        {{{"powerful#2", true}}, "power", std::nullopt},
        {{{"power#a#b", true}}, "power", "a#b"},
        {{}, "power", std::nullopt},
        {{{"null#2", true}}, nullptr, std::nullopt},
        {{{"5#2", true}}, 5, std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(infer_state_suffix(row.states, row.id), row.suffix) << row.id;
}

}  // namespace
}  // namespace vorn
