// The pure rules of the intercom, as tables: names, ids, log texts, push bodies, who sees a message.
#include <gtest/gtest.h>

#include <regex>

#include "server/comm/comm_chat.hpp"
#include "server/comm/comm_files.hpp"
#include "server/comm/comm_ice.hpp"
#include "server/comm/comm_people.hpp"
#include "server/comm/comm_ring.hpp"

namespace vorn {
namespace {

// Ends are trimmed and inner white space shrinks to one space; 24 characters pass and 25 don't.
// Markup signs, quotes, backslashes and control characters refuse the name instead of being
// removed. The control character row joins two strings because "\x01b" would be read as the single
// escape 0x1b.
TEST(CommRules, NameNormalisation) {
    struct Case {
        std::string text;
        // Empty when the text can't become a name.
        std::optional<std::string> name;
    } cases[] = {
        {"  Anna   Maria ", "Anna Maria"},
        {"Anna\u00A0\u2003Maria", "Anna Maria"},  // every kind of white space
        {std::string(24, 'x'), std::string(24, 'x')},
        {std::string(25, 'x'), std::nullopt},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
        {"a b c d e f g h i j k l m", std::nullopt},  // 25 with the spaces
        {"", std::nullopt},
        {"\t\t", std::nullopt},
        {"a<b", std::nullopt},
        {"a>b", std::nullopt},
        {"a\"b", std::nullopt},
        {"O'Neil", std::nullopt},
        {"a`b", std::nullopt},
        {"a\\b", std::nullopt},
        {std::string("a\x01") + "b", std::nullopt},
        {"a\u0090b", std::nullopt},
        {"Zoë 2", "Zoë 2"},
    };
    for (auto& c : cases) EXPECT_EQ(normalize_comm_name(c.text), c.name) << c.text;
}

TEST(CommRules, RandomIds) {
    std::string a = make_random_id(), b = make_random_id();
    EXPECT_NE(a, b);
    for (auto& id : {a, b}) {
        // The form of a version 4 UUID: the third group starts with 4, the fourth with 8, 9, a or
        // b.
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id;
        // Attachments are stored under such ids, so the maker and the checker have to agree; a
        // change to one needs the other.
        EXPECT_TRUE(is_comm_file_id(id));
    }
    // Besides paths, the list has near misses: one digit too many, one too few, and 36 dashes,
    // which have the right length only.
    for (std::string bad : std::vector<std::string>{"", "..", "../x", "/etc/passwd", "abc", a + "0", a.substr(1), std::string(36, '-')})
        EXPECT_FALSE(is_comm_file_id(bad)) << bad;
}

TEST(CommRules, CallLogTexts) {
    struct Case {
        bool video;
        std::string result;
        // Shown for answered calls only, as minutes and two-digit seconds: 125 is 2 * 60 + 5, so
        // "2:05". Minutes don't roll over into hours, so 3600 gives "60:00".
        std::int64_t secs;
        std::string text;
    } cases[] = {
        {false, "answered", 125, "📞 A → B: call, 2:05"},
        {true, "answered", 0, "📞 A → B: video call, 0:00"},
        {false, "answered", 3600, "📞 A → B: call, 60:00"},
        {false, "cancelled", 0, "📞 Missed call: A → B (cancelled)"},
        {true, "declined", 0, "📞 Missed video call: A → B (declined)"},
        {false, "busy", 0, "📞 Missed call: A → B (busy)"},
        {true, "missed", 0, "📞 Missed video call: A → B (no answer)"},
    };
    for (auto& c : cases) EXPECT_EQ(call_log_text("A", "B", c.video, c.result, c.secs), c.text);
}

TEST(CommRules, ChatPushBodies) {
    Json png = {{"type", "image/png"}, {"name", "a.png"}};
    Json pdf = {{"type", "application/pdf"}, {"name", "report"}};
    // A name that isn't a string is replaced by "File".
    Json nameless = {{"type", "text/plain"}, {"name", 3}};
    struct Case {
        std::string text;
        // Null for a message without an attachment. With one, an image reads "Photo" whatever its
        // name, and the text follows after a space. Text of only white space is left out, while
        // other text keeps its own spaces, hence the two before the x in the last row.
        const Json* file;
        std::string body;
    } cases[] = {
        {"hello", nullptr, "hello"},
        {"hello", &png, "📷 Photo hello"},
        {"   ", &png, "📷 Photo"},
        {"", &pdf, "📎 report"},
        {" x ", &nameless, "📎 File  x "},
    };
    for (auto& c : cases) EXPECT_EQ(chat_push_body(c.text, c.file), c.body);
}

// A null or missing "to" makes a message public, even for a viewer without a name. Otherwise only
// the exact names in "from" and "to" see it, so "b" is not "B", and fields that aren't strings
// match nobody.
TEST(CommRules, WhoSeesAMessage) {
    struct Case {
        Json message;
        std::optional<std::string> viewer;
        bool visible;
    } cases[] = {
        {{{"from", "A"}, {"to", nullptr}}, std::nullopt, true},
        {{{"from", "A"}}, std::nullopt, true},
        {{{"from", "A"}, {"to", "B"}}, std::nullopt, false},
        {{{"from", "A"}, {"to", "B"}}, "B", true},
        {{{"from", "A"}, {"to", "B"}}, "A", true},
        {{{"from", "A"}, {"to", "B"}}, "b", false},
        {{{"from", "A"}, {"to", "B"}}, "C", false},
        {{{"from", 1}, {"to", 2}}, "C", false},
    };
    for (auto& c : cases) EXPECT_EQ(is_chat_message_visible_to(c.message, c.viewer), c.visible) << c.message;
}

TEST(CommRules, TurnCredentialOfAKnownPair) {
    // The number is the given time plus one day: 1700000000 + 86400 = 1700086400.
    EXPECT_EQ(turn_username(1'700'000'000, "Ann"), "1700086400:Ann");
    // A TURN server works out the same value from the shared secret, so a change in the
    // calculation would break relayed calls; the fixed result catches that.
    EXPECT_EQ(turn_credential("s3cret", "1700086400:Ann"), "TpPjuYUO7fj2phXAtoSD0HINZuN=");
}

TEST(CommRules, RingingCallChecks) {
    using namespace std::chrono_literals;
    // Any starting point will do, since the rules look only at differences between times.
    SteadyTime t0{};
    struct Case {
        // Both are ages at the moment of the check. The rows sit on either side of the limits:
        // 59'999 ms keeps the call and 60'000 ends it, 5'999 ms since the last ring is quiet and
        // 6'000 rings.
        std::chrono::milliseconds since_start, since_ring;
        bool answered;
        bool kept, timed_out, re_rung;
    } cases[] = {
        {59'999ms, 0ms, false, true, false, false},
        {60'000ms, 0ms, false, false, true, false},
        {10'000ms, 5'999ms, false, true, false, false},
        {10'000ms, 6'000ms, false, true, false, true},
        {90'000ms, 90'000ms, true, true, false, false},
    };
    for (auto& c : cases) {
        CommCall call;
        call.started = t0;
        // Turns the age back into a time: 10'000 - 6'000 puts the last ring at t0 + 4 s.
        call.last_ring = t0 + c.since_start - c.since_ring;
        // An answered call is exempt from both limits, so it is kept even at 90 seconds.
        if (c.answered) call.answered_at = t0;
        std::vector<TimedOutCall> timed_out;
        std::vector<ReRingCall> re_ring;
        EXPECT_EQ(check_ringing_call(call, t0 + c.since_start, timed_out, re_ring), c.kept);
        EXPECT_EQ(timed_out.size(), c.timed_out ? 1u : 0u);
        EXPECT_EQ(re_ring.size(), c.re_rung ? 1u : 0u);
        if (c.re_rung) {
            // The ring time moves up to now, or every later sweep would ring again instead of
            // waiting another six seconds.
            EXPECT_EQ(call.last_ring, t0 + c.since_start);
        }
    }
}

}  // namespace
}  // namespace vorn
