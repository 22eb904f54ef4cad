/*
 * Checks the text helpers against fixed inputs: parsing JSON bodies, shallow merging, trimming and
 * encoding text, handling records by id, and comparing names without regard to case. A parsed body
 * comes back as a variant holding either the Json or an error string. Where the tests call
 * std::get without checking first, the wrong alternative throws and fails the test. The cases
 * share no state, so they can run in any order.
 */
#include "server/util/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorn {
namespace {

TEST(ParseJsonBody, BlankIsEmptyObjectAndAnyKindIsAccepted) {
    EXPECT_EQ(std::get<Json>(parse_json_body("\n\n")), Json::object());
    EXPECT_EQ(std::get<Json>(parse_json_body("")), Json::object());
    EXPECT_EQ(std::get<Json>(parse_json_body("[]")), Json::array());
    // Members keep the order they were written in; a sorted object would give "a" first.
    EXPECT_EQ(std::get<Json>(parse_json_body(R"({"b":1,"a":2})")).begin().key(), "b");
}

// A blank body is an empty object to a route that reads its body itself, and the reader's error to
// one that takes typed JSON.
TEST(ParseJsonBody, BlankBodiesByTheRouteKind) {
    // The form feed matters here: JSON's own whitespace is only space, tab, line feed and carriage
    // return, so the blank check is wider than the grammar.
    for (std::string_view blank : {"", " ", "\t\r\n", "\f", " \f\n"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(blank)));
        auto lenient = parse_json_body(blank);
        ASSERT_TRUE(std::holds_alternative<Json>(lenient));
        EXPECT_EQ(std::get<Json>(lenient), Json::object());
        auto strict = parse_json_body(blank, BlankBody::invalid);
        ASSERT_TRUE(std::holds_alternative<std::string>(strict));
        EXPECT_FALSE(std::get<std::string>(strict).empty());
    }
    // The strict mode refuses only blank bodies; whitespace around a real value is still accepted.
    EXPECT_EQ(std::get<Json>(parse_json_body(" [1] ", BlankBody::invalid)), Json::array({1}));
}

TEST(ParseJsonBody, ErrorsGiveTheReadersText) {
    // One body has a stray byte after a complete object, the other bytes that can never occur in
    // UTF-8.
    for (std::string_view bad : {std::string_view(R"({"a":1}x)"), std::string_view("\xFF\xFE")}) {
        auto r = parse_json_body(bad);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << bad;
        EXPECT_FALSE(std::get<std::string>(r).empty());
    }
}

// Bodies go through the guarded parse: a wide object or deep nesting is refused, not built.
TEST(ParseJsonBody, WideAndDeepBodiesAreRefused) {
    std::string wide = "{";
    // The loop includes 10'000, so it writes 10001 distinct keys, one over the limit.
    for (int i = 0; i <= 10'000; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    wide += "}";
    EXPECT_EQ(std::get<std::string>(parse_json_body(wide)), "Invalid JSON: an object has more than 10000 members");
    std::string deep = R"({"steps":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    EXPECT_EQ(std::get<std::string>(parse_json_body(deep)), "Invalid JSON: nested more than 32 deep");
}

TEST(MergeJsonObject, ShallowInPlace) {
    Json target = {{"a", 1}, {"b", 2}};
    merge_json_object(target, Json{{"b", 3}, {"c", 4}});
    EXPECT_EQ(target.dump(), R"({"a":1,"b":3,"c":4})");
    merge_json_object(target, Json::array());
    merge_json_object(target, nullptr);
    EXPECT_EQ(target.dump(), R"({"a":1,"b":3,"c":4})");
    // A default Json is null, and merging turns it into an object.
    Json null_target;
    merge_json_object(null_target, Json{{"x", 1}});
    EXPECT_EQ(null_target.dump(), R"({"x":1})");
}

TEST(TextHelpers, Table) {
    // The limit counts characters, not bytes: "hé" is three bytes long.
    EXPECT_EQ(truncate_chars("héllo", 2), "hé");
    EXPECT_EQ(truncate_chars("héllo", 0), "");
    EXPECT_EQ(truncate_chars("ab", 5), "ab");
    EXPECT_EQ(strip_control_chars("a/b\\c\td", 120), "abcd");
    EXPECT_EQ(strip_control_chars(std::string(200, 'x'), 120), std::string(120, 'x'));
    // The literal is split because "\x85b" would read the b as another hex digit.
    EXPECT_EQ(strip_control_chars("a\xC2\x85" "b", 120), "ab");  // U+0085 is a C1 control
    const unsigned char bytes[] = {0x00, 0xAB, 0xFF};
    EXPECT_EQ(hex_lower(std::span<const unsigned char>(bytes)), "00abff");
    EXPECT_EQ(percent_encode_unreserved("a b/ü"), "a%20b%2F%C3%BC");
    EXPECT_EQ(percent_encode_component("it's (ok)!"), "it's%20(ok)!");
}

TEST(PercentDecode, RefusesBrokenEscapes) {
    std::string out;
    EXPECT_TRUE(percent_decode("a%20b", out));
    EXPECT_EQ(out, "a b");
    EXPECT_FALSE(percent_decode("a%2", out));
    EXPECT_FALSE(percent_decode("a%zz", out));
}

TEST(ItemIds, SerializeAndRemove) {
    // Entries without an id, or that aren't objects, become null, so positions still match the
    // input.
    Json items = Json::array({Json{{"id", "on"}}, Json{{"x", 1}}, 5});
    EXPECT_EQ(serialize_item_ids(items).dump(), R"(["on",null,null])");
    EXPECT_EQ(serialize_item_ids(nullptr).dump(), "[]");

    std::vector<Json> list = {Json{{"id", "a"}}, Json{{"id", 1}}, Json{{"id", "a"}, {"n", 2}}, Json{{"k", 0}}};
    // Both records with the string id "a" go; the numeric id and the record without one stay.
    remove_records_with_id(list, "a");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].dump(), R"({"id":1})");
    EXPECT_EQ(list[1].dump(), R"({"k":0})");
}

TEST(CompareCaseInsensitive, UnicodeAndStable) {
    EXPECT_TRUE(compare_case_insensitive("alice", "Bob"));
    EXPECT_FALSE(compare_case_insensitive("Bob", "alice"));
    EXPECT_FALSE(compare_case_insensitive("émile", "ZOE"));  // é sorts after z by bytes
    EXPECT_FALSE(compare_case_insensitive("Élan", "élan"));          // equal once lower-cased
    std::vector<std::string> names = {"bob", "Ann", "ann", "Adam"};
    std::stable_sort(names.begin(), names.end(), [](auto& a, auto& b) { return compare_case_insensitive(a, b); });
    // "Ann" and "ann" compare equal, so the stable sort keeps their input order.
    EXPECT_EQ(names, (std::vector<std::string>{"Adam", "Ann", "ann", "bob"}));
}

}  // namespace
}  // namespace vorn
