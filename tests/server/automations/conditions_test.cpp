/*
 * Checks how check_conditions judges a list of conditions against the states of configured
 * instances. The fixture adds one stopped instance whose states cover numbers, booleans, text,
 * empty text and null, and the tests build conditions and ask holds() for the verdict. Two sides
 * are compared as numbers when both read as numbers and as texts otherwise. A missing state or
 * value takes part as the text "undefined". One failing condition refuses the list.
 */
#include <gtest/gtest.h>

#include "automation_fixture.hpp"
#include "server/automations/conditions.hpp"

namespace vorn {
namespace {

class ConditionsTest : public test::AutomationFixture {
protected:
    // Stopping doesn't matter here: conditions read the stored states. The keys with a "#" are
    // ordinary states that only a suffix or the full key can reach.
    ConditionsTest() {
        add_stopped_instance("thermostat", {{"setpoint", 19.5},
                                            {"heating", true},
                                            {"mode", "on"},
                                            {"label", ""},
                                            {"nothing", nullptr},
                                            {"code", "0x1A"},
                                            {"temp#2", 21},
                                            {"temp#true", 5},
                                            {"temp", 30}});
    }
    bool holds(Json conditions) { return check_conditions(*state, conditions); }
    // Without a value the key "value" is left out altogether, which is not the same as storing a
    // null in it.
    static Json cond(const char* state_id, Json op, std::optional<Json> value, const char* instance = "thermostat") {
        Json c = {{"instanceId", instance}, {"stateId", state_id}, {"op", std::move(op)}};
        if (value) c["value"] = *value;
        return c;
    }
};

TEST_F(ConditionsTest, AnythingButANonEmptyArrayHolds) {
    for (Json value : {Json(nullptr), Json::object(), Json::array(), Json("x"), Json(0)})
        EXPECT_TRUE(holds(value)) << value.dump();
}

TEST_F(ConditionsTest, ComparisonsOverInstanceStates) {
    struct Case { Json condition; bool holds; };
    const Case cases[] = {
        {cond("setpoint", "<", Json("20")), true},     // numeric: text 20 reads as 20
        {cond("setpoint", ">=", Json(19.5)), true},
        {cond("setpoint", ">", Json(19.5)), false},
        {cond("heating", "==", Json(1)), true},        // true is 1
        {cond("heating", "==", Json("true")), true},   // by text: "true" is no number
        {cond("mode", "==", Json("on")), true},
        {cond("mode", "!=", Json("on")), false},
        {cond("mode", ">", Json("on")), false},        // order needs numbers
        {cond("label", "==", Json(0)), false},         // "" against "0" by text
        {cond("nothing", "==", Json(0)), true},        // null is 0
        {cond("code", "==", Json(26)), true},          // hex text
        {cond("setpoint", "<=", Json(19.5)), true},
        {cond("setpoint", "=", Json(19.5)), false},    // unknown operators never hold
        {cond("setpoint", "eq", Json(19.5)), false},
        {cond("setpoint", 1, Json(19.5)), false},
        {Json{{"instanceId", "thermostat"}, {"stateId", "setpoint"}, {"value", 19.5}}, false},  // no op
        {cond("absent", "==", std::nullopt), true},    // missing against missing: "undefined" both
        {cond("x", "==", std::nullopt, "ghost"), true},       // an instance that isn't configured
        {cond("x", "!=", Json(5), "ghost"), true},
        {cond("x", "!=", Json("undefined"), "ghost"), false},
        {cond("x", ">", Json(5), "ghost"), false},
    };
    // Each condition goes in alone, so its verdict can't be hidden by another one in the same
    // list.
    for (auto& c : cases) EXPECT_EQ(holds(Json::array({c.condition})), c.holds) << c.condition.dump();
}

TEST_F(ConditionsTest, StateSuffixPicksAKeyedState) {
    // The suffix is joined to the state id with a "#": "temp" with 2 reads "temp#2", whose 21
    // equals the compared value. The plain "temp" holds 30, so a true verdict proves that the
    // suffix was used.
    auto keyed = [](Json suffix) {
        Json c = {{"instanceId", "thermostat"}, {"stateId", "temp"}, {"op", "=="}, {"value", 21}};
        c["stateSuffix"] = std::move(suffix);
        return Json::array({c});
    };
    EXPECT_TRUE(holds(keyed(2)));      // temp#2
    EXPECT_TRUE(holds(keyed("2")));
    EXPECT_FALSE(holds(keyed(true)));  // temp#true holds 5
    // Zero, false, null and empty text count as no suffix given, and 30 == 21 fails.
    for (Json ignored : {Json(0), Json(false), Json(nullptr), Json("")})  // the plain "temp" (30)
        EXPECT_FALSE(holds(keyed(ignored))) << ignored.dump();
}

TEST_F(ConditionsTest, FirstFailingConditionDecides) {
    // The first condition holds, but 19.5 > 25 doesn't, and that is enough.
    Json both = Json::array({cond("mode", "==", Json("on")), cond("setpoint", ">", Json(25))});
    EXPECT_FALSE(holds(both));
    Json all = Json::array({cond("mode", "==", Json("on")), cond("setpoint", "<", Json(25))});
    EXPECT_TRUE(holds(all));
    // Ids that aren't texts count as empty texts: no such instance, so the comparison is "undefined".
    EXPECT_TRUE(holds(Json::array({{{"instanceId", 5}, {"stateId", "mode"}, {"op", "=="}}})));
}

}  // namespace
}  // namespace vorn
