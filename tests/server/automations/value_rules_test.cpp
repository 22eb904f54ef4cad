/*
 * Pins down how loosely typed JSON values are read as a condition, a number or a text. The three
 * conversions take a pointer-like argument as well as a value, so that a missing field can be told
 * apart from a JSON null. Each test first checks the missing case and then runs a table of values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/automations/value_rules.hpp"

namespace vorn {
namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Texts are judged by length alone, so "0" and "false" count as true, and arrays and objects are
// true even when empty.
TEST(ValueRules, Truthiness) {
    EXPECT_FALSE(is_truthy(nullptr));  // missing
    struct Case { Json value; bool truthy; };
    const Case cases[] = {
        {nullptr, false}, {false, false}, {true, true}, {0, false}, {0.0, false}, {-0.0, false},
        {NaN, false}, {-3, true}, {0.1, true}, {"", false}, {"0", true}, {"false", true},
        {Json::array(), true}, {Json::object(), true},
    };
    for (auto& c : cases) EXPECT_EQ(is_truthy(c.value), c.truthy) << c.value.dump();
}

// Texts are trimmed, Unicode spaces included, and must then be a number from end to end. Hex
// digits must fit a signed 64-bit integer: 0x7fffffffffffffff passes, one more gives NaN. Decimal
// overflow gives infinity instead. An array is read through its text, so [1, 2] fails.
TEST(ValueRules, NumberConversion) {
    EXPECT_TRUE(std::isnan(coerce_to_number(nullptr)));  // missing is NaN, null is 0
    struct Case { Json value; double number; };
    const Case cases[] = {
        {nullptr, 0}, {false, 0}, {true, 1}, {19.5, 19.5}, {-7, -7},
        {"", 0}, {"   ", 0}, {" 42 ", 42}, {"\u00a042\u3000", 42}, {"1e3", 1000}, {"-1.5E-1", -0.15},
        {".5", 0.5}, {"5.", 5}, {"+3", 3}, {"Infinity", Inf}, {"-Infinity", -Inf}, {"+Infinity", Inf},
        {"1e400", Inf}, {"0x1A", 26}, {"0X1a", 26}, {"0x-1A", -26}, {"0x7fffffffffffffff", 9223372036854775807.0},
        {"abc", NaN}, {"1.2.3", NaN}, {"--5", NaN}, {"e5", NaN}, {"1e", NaN}, {".", NaN}, {"0x", NaN},
        {"0x1G", NaN}, {"0x8000000000000000", NaN}, {"infinity", NaN}, {"1Infinity", NaN}, {"12px", NaN},
        {Json::array(), 0}, {Json::array({"7"}), 7}, {Json::array({Json::array({" 8 "})}), 8},
        {Json::array({1, 2}), NaN}, {Json::object(), NaN},
        {Json::array({nullptr}), NaN},  // the element's own text, "null"
    };
    for (auto& c : cases) {
        double got = coerce_to_number(c.value);
        // NaN compares unequal even to itself, so it needs its own check.
        if (std::isnan(c.number)) EXPECT_TRUE(std::isnan(got)) << c.value.dump() << " gave " << got;
        else EXPECT_EQ(got, c.number) << c.value.dump();
    }
}

// Arrays are joined with commas at every depth, and a null inside one adds an empty piece: [[1],
// [2, null], "a"] gives "1,2,,a". Numbers are written without an exponent.
TEST(ValueRules, TextConversion) {
    EXPECT_EQ(coerce_to_text(nullptr), "undefined");
    struct Case { Json value; std::string text; };
    const Case cases[] = {
        {nullptr, "null"}, {true, "true"}, {false, "false"}, {"on", "on"},
        {Json::array({Json::array({1}), Json::array({2, nullptr}), "a"}), "1,2,,a"},
        {3.0, "3"}, {-0.0, "0"}, {-12, "-12"}, {0.5, "0.5"}, {1e-7, "0.0000001"}, {-2.25, "-2.25"},
        {0.1 + 0.2, "0.30000000000000004"}, {1e20, "100000000000000000000"},
        {1e21, "1000000000000000000000"}, {123.456, "123.456"}, {Json::object(), "[object Object]"},
        {Json::array(), ""}, {Json::array({Json::object()}), "[object Object]"},
    };
    for (auto& c : cases) EXPECT_EQ(coerce_to_text(c.value), c.text) << c.value.dump();
}

}  // namespace
}  // namespace vorn
