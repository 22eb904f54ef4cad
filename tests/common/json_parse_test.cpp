// The guarded parse of JSON from outside: the same values as the library's own parse, and refusals
// of wide objects, deep nesting and invalid text before anything over a limit is built.
#include "common/json_parse.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

std::string wide_object(std::size_t members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) {
        if (i) text += ',';
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string error_of(std::string_view text, const JsonLimits& limits = {}) {
    auto parsed = parse_json_guarded(text, limits);
    auto* error = std::get_if<std::string>(&parsed);
    return error ? *error : "<parsed>";
}

TEST(ParseJsonGuarded, GivesWhatTheLibrarysParseGives) {
    const std::string texts[] = {
        "null", "true", "-12", "18446744073709551615", "1.5e3", R"("a\u00e9\n")", "[]", "{}",
        R"({"b":1,"a":[1,{"c":null}],"d":{"e":"f"}})",
        R"({"x":1,"y":2,"x":3})",  // a repeated key keeps its first place and takes the last value
        " [1, 2 ,3] \n",
    };
    for (auto& text : texts) {
        auto parsed = parse_json_guarded(text);
        ASSERT_TRUE(std::holds_alternative<Json>(parsed)) << text;
        EXPECT_EQ(std::get<Json>(parsed).dump(), Json::parse(text).dump()) << text;
    }
}

TEST(ParseJsonGuarded, RepeatedKeysOfAWideObjectToo) {
    std::string text = wide_object(100);
    text.back() = ',';
    text += R"("k0":"again","k99":"last","new":1})";
    EXPECT_EQ(std::get<Json>(parse_json_guarded(text)).dump(), Json::parse(text).dump());
}

TEST(ParseJsonGuarded, InvalidTextGivesTheReadersMessage) {
    for (std::string text : {"", "{", "{}x", "[1,]", "nul", "\xFF\xFE", "\"\xC3\x28\""}) {
        std::string expected;
        try {
            Json::parse(text);
        } catch (const Json::parse_error& e) {
            expected = e.what();
        }
        EXPECT_EQ(error_of(text), expected) << text;
    }
}

TEST(ParseJsonGuarded, ObjectsUpToTenThousandMembers) {
    auto parsed = parse_json_guarded(wide_object(10'000));
    ASSERT_TRUE(std::holds_alternative<Json>(parsed));
    EXPECT_EQ(std::get<Json>(parsed).size(), 10'000u);
    EXPECT_EQ(std::get<Json>(parsed)["k9999"], 9999);
    EXPECT_EQ(error_of(wide_object(10'001)), "Invalid JSON: an object has more than 10000 members");
    // Nested too: each object counts its own members.
    EXPECT_EQ(error_of("[" + wide_object(3) + "," + wide_object(10'001) + "]"),
              "Invalid JSON: an object has more than 10000 members");
}

// 0.95 MB of one object is refused while it is read: the library's own parse of it takes most of a minute.
TEST(ParseJsonGuarded, ANearlyOneMegabyteObjectIsRefusedWhileReading) {
    std::string text = wide_object(95'000);
    ASSERT_GT(text.size(), 950'000u);
    EXPECT_EQ(error_of(text), "Invalid JSON: an object has more than 10000 members");
}

// Many objects just under the limit: building stays linear in the text, not in members squared.
TEST(ParseJsonGuarded, ManyWideObjectsInOneText) {
    std::string text = "[";
    for (int i = 0; i < 40; ++i) text += (i ? "," : "") + wide_object(9'999);
    text += "]";
    auto parsed = parse_json_guarded(text);
    ASSERT_TRUE(std::holds_alternative<Json>(parsed));
    EXPECT_EQ(std::get<Json>(parsed).size(), 40u);
    EXPECT_EQ(std::get<Json>(parsed)[39]["k9998"], 9998);
}

TEST(ParseJsonGuarded, NestingUpTo64Deep) {
    EXPECT_EQ(std::get<Json>(parse_json_guarded(nested_arrays(64))).dump(), nested_arrays(64));
    EXPECT_EQ(error_of(nested_arrays(65)), "Invalid JSON: nested more than 64 deep");
    std::string objects;
    for (int i = 0; i < 65; ++i) objects += "{\"a\":";
    objects += "1" + std::string(65, '}');
    EXPECT_EQ(error_of(objects), "Invalid JSON: nested more than 64 deep");
}

// A "/ws" text with a value 200,000 arrays deep is refused at the 65th level, with no recursion.
TEST(ParseJsonGuarded, TwoHundredThousandLevelsAreRefused) {
    EXPECT_EQ(error_of(R"({"requestId":)" + nested_arrays(200'000) + "}"), "Invalid JSON: nested more than 64 deep");
    EXPECT_EQ(error_of(std::string(200'000, '[')), "Invalid JSON: nested more than 64 deep");
}

TEST(ParseJsonGuarded, ArrayElementsAndLimitsOfTheCaller) {
    JsonLimits small{.members = 2, .elements = 3, .depth = 2};
    EXPECT_TRUE(std::holds_alternative<Json>(parse_json_guarded(R"([[1,2,3],{"a":1,"b":2}])", small)));
    EXPECT_EQ(error_of("[1,2,3,4]", small), "Invalid JSON: an array has more than 3 elements");
    EXPECT_EQ(error_of(R"({"a":1,"b":2,"c":3})", small), "Invalid JSON: an object has more than 2 members");
    EXPECT_EQ(error_of("[[[]]]", small), "Invalid JSON: nested more than 2 deep");
    std::string million = "[0";
    for (int i = 1; i < 1'000'000; ++i) million += ",0";
    million += "]";
    EXPECT_TRUE(std::holds_alternative<Json>(parse_json_guarded(million)));
    million.insert(1, "0,0,");
    EXPECT_EQ(error_of(million), "Invalid JSON: an array has more than 1000000 elements");
}

}  // namespace
}  // namespace vorn
