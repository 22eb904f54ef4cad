// The shared argument parser: one wording for every conversion error.
#include <gtest/gtest.h>

#include "runtime/engine/host_args.hpp"

using namespace vorn;

namespace {

// Turns a thrown HostError into one line of text, so a case compares the error's kind and message
// together. Other exception types are not caught here and reach gtest, which fails the test.
std::string error_of(const std::function<void()>& read) {
    try {
        read();
    } catch (const HostError& e) {
        // Any kind other than TypeError is labelled RangeError.
        return std::string(e.kind() == HostError::Kind::TypeError ? "TypeError: " : "RangeError: ") + e.what();
    }
    // A read that should throw but does not yields this text, which equals no expected message, so
    // the case fails.
    return "(no error)";
}

}  // namespace

TEST(HostArgs, ConversionErrorsReadTheSame) {
    // Reads count from 0 but messages count from 1: the 0.5 at index 4 is reported as argument 5.
    // Index 9 lies past these six values and reads as undefined.
    HostArgs args("udpSend", {JsValue(1.0), JsValue("x"), JsValue(Bytes{1, 2}), JsValue(-1.0), JsValue(0.5),
                              JsValue(JsValue::Fields{{"host", JsValue("h")}, {"port", JsValue(5.0)}})});
    struct Case {
        std::function<void()> read;
        std::string expected;
    } cases[] = {
        {[&] { args.text(0); }, "TypeError: udpSend: argument 1 must be a string (got number)"},
        {[&] { args.number(1); }, "TypeError: udpSend: argument 2 must be a number (got string)"},
        {[&] { args.bytes(1); }, "TypeError: udpSend: argument 2 must be a Uint8Array (got string)"},
        {[&] { args.boolean(9); }, "TypeError: udpSend: argument 10 must be a boolean (got undefined)"},
        {[&] { args.u32(3); }, "RangeError: udpSend: argument 4 must be a whole number from 0 to 4294967295"},
        {[&] { args.u32(4); }, "RangeError: udpSend: argument 5 must be a whole number from 0 to 4294967295"},
        {[&] { args.port(4); }, "RangeError: udpSend: argument 5 must be a whole number from 0 to 65535"},
        {[&] { args.port(1); }, "TypeError: udpSend: argument 2 must be a number (got string)"},
        {[&] { args.object(0); }, "TypeError: udpSend: argument 1 must be an object (got number)"},
        {[&] { args.object(5).text("address"); }, "TypeError: udpSend: options.address must be a string (got undefined)"},
        {[&] { args.object(5).text("port"); }, "TypeError: udpSend: options.port must be a string (got number)"},
    };
    for (auto& c : cases) EXPECT_EQ(error_of(c.read), c.expected);

    // The failed reads above leave args usable, so the same object must still convert its good
    // values.
    EXPECT_EQ(args.u32(0), 1u);
    EXPECT_EQ(args.bytes(2), (Bytes{1, 2}));
    // Index 7 is past the end as well, yet an optional read answers with an empty value where a
    // required one throws.
    EXPECT_FALSE(args.optional_text(7).has_value());
    EXPECT_EQ(args.object(5).text("host"), "h");
    EXPECT_EQ(args.object(5).u32("port"), 5u);
    EXPECT_EQ(args.object(5).port("port"), 5);
    EXPECT_FALSE(args.object(5).optional_bytes("payload").has_value());
}

// Header lists arrive as JSON text; a list of any other shape means no headers, never a partial list.
TEST(HostArgs, TextPairsReadHeaderListsOrNothing) {
    struct Case {
        std::string text;
        TextPairs expected;
    } cases[] = {
        {R"([["Accept","*/*"],["X-Id","7"],["accept","again"]])", {{"Accept", "*/*"}, {"X-Id", "7"}, {"accept", "again"}}},
        {"[]", {}},
        {R"([["Accept","*/*"],["X-Id",7]])", {}},
        {R"([["Accept","*/*"],["only-a-name"]])", {}},
        {R"([["a","b","c"]])", {}},
        {R"({"Accept":"*/*"})", {}},
        {"not json", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(HostArgs("fetch", {JsValue(c.text)}).text_pairs(0), c.expected) << c.text;
    // Leniency covers only the content of the string: a value that is not a string at all still
    // throws, with index 2 named as argument 3.
    EXPECT_EQ(error_of([] { HostArgs("wsOpen", {JsValue(1.0), JsValue(2.0), JsValue(3.0)}).text_pairs(2); }),
              "TypeError: wsOpen: argument 3 must be a string (got number)");
}
