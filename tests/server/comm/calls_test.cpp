// Calls over "/ws": offers, answers, ICE candidates before and after the answer, busy, hang-ups,
// "answered-elsewhere", pages that close mid-call, the call log and the ring sweep.
#include <gtest/gtest.h>

#include "server/comm/comm_presence.hpp"
#include "server/comm/comm_ring.hpp"
#include "tests/server/comm/comm_fixture.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

class CommCallsTest : public CommTest {
protected:
    CommCallsTest() {
        start();
        a = named_page("A");
        b1 = named_page("B");
        b2 = page();
        b2->request("commRegister", {{"deviceId", "device-B"}});
    }

    Json signal(Page& from, const std::string& to, const std::string& type, Json payload = Json::object()) {
        return from.request("commSignal", {{"to", to}, {"signalType", type}, {"payload", std::move(payload)}});
    }
    static Json sig(const std::string& from, const std::string& type, Json payload = Json::object()) {
        return Json{{"type", "commSignal"}, {"from", from}, {"signalType", type}, {"payload", std::move(payload)}};
    }
    // The next call log entry a page receives.
    static Json log_entry(Page& p) {
        return p.next("commChatMessage", [](const Json& m) { return m.value("system", false); });
    }
    std::size_t calls() {
        std::lock_guard lock(server->comm->calls_mutex);
        return server->comm->calls.size();
    }
    // A rings B; both of B's pages have the offer.
    void ring(bool video = false) {
        Json offer = {{"sdp", "o"}, {"video", video}};
        ASSERT_EQ(signal(*a, "B", "offer", offer), (Json{{"ok", true}}));
        EXPECT_EQ(b1->next_signal("offer"), sig("A", "offer", offer));
        EXPECT_EQ(b2->next_signal("offer"), sig("A", "offer", offer));
    }
    // ...and B's first page answers.
    void answer() {
        ASSERT_EQ(signal(*b1, "A", "answer", {{"sdp", "a"}}), (Json{{"ok", true}}));
        EXPECT_EQ(a->next_signal("answer"), sig("B", "answer", {{"sdp", "a"}}));
        EXPECT_EQ(b2->next_signal("answered-elsewhere"), sig("A", "answered-elsewhere"));
    }

    std::unique_ptr<Page> a, b1, b2;
};

TEST_F(CommCallsTest, AnsweredCallRelaysToTheAnsweringPageAndLogsItsLength) {
    ring();
    answer();
    ASSERT_EQ(signal(*a, "B", "ice-candidate", {{"c", 1}})["ok"], true);
    EXPECT_EQ(b1->next_signal("ice-candidate"), sig("A", "ice-candidate", {{"c", 1}}));
    ASSERT_EQ(signal(*b1, "A", "ice-candidate", {{"c", 2}})["ok"], true);
    EXPECT_EQ(a->next_signal("ice-candidate"), sig("B", "ice-candidate", {{"c", 2}}));
    // A signal the server doesn't interpret goes to the other side, payload and all.
    ASSERT_EQ(signal(*a, "B", "mute", {{"on", true}})["ok"], true);
    EXPECT_EQ(b1->next_signal("mute"), sig("A", "mute", {{"on", true}}));
    // A renegotiation goes to the peer page only.
    ASSERT_EQ(signal(*b1, "A", "offer", {{"restart", true}})["ok"], true);
    EXPECT_EQ(a->next_signal("offer"), sig("B", "offer", {{"restart", true}}));

    clock.advance(125s);
    ASSERT_EQ(signal(*a, "B", "hangup")["ok"], true);
    EXPECT_EQ(b1->next_signal("hangup"), sig("A", "hangup"));
    for (auto* p : {a.get(), b1.get(), b2.get()}) {
        Json entry = log_entry(*p);
        EXPECT_EQ(entry["text"], "📞 A → B: call, 2:05");
        EXPECT_EQ(entry["call"], (Json{{"result", "answered"}, {"video", false}, {"secs", 125}}));
        EXPECT_EQ(entry["from"], "A");
        EXPECT_EQ(entry["to"], "B");
    }
    // The candidate after the answer and the other signals reached neither of B's other pages.
    EXPECT_TRUE(b2->take("commSignal").empty());
    EXPECT_EQ(calls(), 0u);
    EXPECT_EQ(b2->request("commGetChatHistory")["messages"].back()["call"]["result"], "answered");
}

TEST_F(CommCallsTest, CandidatesBeforeTheAnswerAreKeptForAPageThatOpensLater) {
    ring();
    ASSERT_EQ(signal(*a, "B", "ice-candidate", {{"c", 1}})["ok"], true);
    ASSERT_EQ(signal(*a, "B", "ice-candidate", {{"c", 2}})["ok"], true);
    EXPECT_EQ(b1->next_signal("ice-candidate")["payload"]["c"], 1);
    EXPECT_EQ(b1->next_signal("ice-candidate")["payload"]["c"], 2);

    auto b3 = page();
    b3->request("commRegister", {{"deviceId", "device-B"}});
    b3->next("commUsers");
    EXPECT_EQ(b3->next("commSignal"), sig("A", "offer", {{"sdp", "o"}, {"video", false}}));
    EXPECT_EQ(b3->next("commSignal"), sig("A", "ice-candidate", {{"c", 1}}));
    EXPECT_EQ(b3->next("commSignal"), sig("A", "ice-candidate", {{"c", 2}}));
}

TEST_F(CommCallsTest, CallingSomeoneInACallIsBusy) {
    auto c = named_page("C");
    ASSERT_EQ(signal(*c, "B", "offer")["ok"], true);
    b1->next_signal("offer");
    ASSERT_EQ(signal(*a, "B", "offer", {{"video", true}}), (Json{{"ok", true}}));
    EXPECT_EQ(a->next_signal("busy"), sig("B", "busy"));
    Json entry = log_entry(*a);
    EXPECT_EQ(entry["text"], "📞 Missed video call: A → B (busy)");
    EXPECT_EQ(entry["call"], (Json{{"result", "busy"}, {"video", true}, {"secs", 0}}));
    EXPECT_EQ(calls(), 1u);  // only C's
}

TEST_F(CommCallsTest, RefusedSignals) {
    auto c = named_page("C");
    struct Case {
        Page* from;
        std::string to, type;
        Json payload;
        Json reply;
    } before_call[] = {
        {a.get(), "A", "offer", {}, {{"ok", false}, {"error", "unknown"}}},
        {a.get(), "Nobody", "offer", {}, {{"ok", false}, {"error", "unknown"}}},
        {a.get(), "b", "offer", {}, {{"ok", false}, {"error", "unknown"}}},
        {a.get(), "B", "answer", {}, {{"ok", false}, {"error", "no call"}}},
        {a.get(), "B", "offer", {{"restart", true}}, {{"ok", true}}},
        {a.get(), "B", "hangup", {}, {{"ok", true}}},
        {a.get(), "B", "ice-candidate", {}, {{"ok", true}}},
        {a.get(), "B", "", {}, {{"ok", true}}},
    };
    for (auto& k : before_call) EXPECT_EQ(signal(*k.from, k.to, k.type, k.payload), k.reply) << k.to << " " << k.type;
    EXPECT_EQ(calls(), 0u);

    ring();
    struct Case2 {
        Page* from;
        std::string to, type;
        Json reply;
    } during_call[] = {
        {a.get(), "C", "offer", {{"ok", false}, {"error", "in a call"}}},
        {a.get(), "B", "offer", {{"ok", false}, {"error", "in a call"}}},
        {a.get(), "B", "answer", {{"ok", false}, {"error", "no call"}}},  // the caller can't answer its own call
        {c.get(), "A", "hangup", {{"ok", true}}},                          // C is not in this call
        {c.get(), "B", "decline", {{"ok", true}}},
    };
    for (auto& k : during_call) EXPECT_EQ(signal(*k.from, k.to, k.type), k.reply) << k.to << " " << k.type;
    EXPECT_EQ(calls(), 1u);
    // Nothing reached the caller from the refused or stray signals.
    answer();
    EXPECT_TRUE(a->take("commSignal").empty());
}

TEST_F(CommCallsTest, EndingARingingCall) {
    struct Case {
        std::string who;  // "caller" or "callee"
        std::string type;
        std::string to_caller;  // what the caller's page receives (callee ends)
        std::string to_callee;  // what the callee's pages receive (caller ends)
        std::string result, reason;
    } cases[] = {
        {"caller", "hangup", "", "hangup", "cancelled", "cancelled"},
        {"caller", "decline", "", "hangup", "cancelled", "cancelled"},
        {"caller", "timeout", "", "timeout", "missed", "no answer"},
        {"callee", "decline", "decline", "", "declined", "declined"},
        {"callee", "hangup", "decline", "", "declined", "declined"},
        {"callee", "busy", "busy", "", "busy", "busy"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.who + " " + c.type);
        ring();
        if (c.who == "caller") {
            ASSERT_EQ(signal(*a, "B", c.type)["ok"], true);
            EXPECT_EQ(b1->next_signal(c.to_callee), sig("A", c.to_callee));
            EXPECT_EQ(b2->next_signal(c.to_callee), sig("A", c.to_callee));
        } else {
            ASSERT_EQ(signal(*b1, "A", c.type)["ok"], true);
            EXPECT_EQ(a->next_signal(c.to_caller), sig("B", c.to_caller));
            EXPECT_EQ(b2->next_signal("answered-elsewhere"), sig("A", "answered-elsewhere"));
        }
        for (auto* p : {a.get(), b1.get(), b2.get()}) {
            Json entry = log_entry(*p);
            EXPECT_EQ(entry["text"], "📞 Missed call: A → B (" + c.reason + ")");
            EXPECT_EQ(entry["call"]["result"], c.result);
        }
        EXPECT_EQ(calls(), 0u);
    }
}

// Whichever page closes, in whichever state of the call, no call is left behind.
TEST_F(CommCallsTest, CallerPageClosingWhileItRings) {
    ring();
    a->close();
    EXPECT_EQ(b1->next_signal("hangup"), sig("A", "hangup"));
    EXPECT_EQ(b2->next_signal("hangup"), sig("A", "hangup"));
    EXPECT_EQ(log_entry(*b1)["call"]["result"], "cancelled");
    EXPECT_EQ(calls(), 0u);
}

TEST_F(CommCallsTest, CallerPageClosingMidCall) {
    ring();
    answer();
    clock.advance(61s);
    a->close();
    EXPECT_EQ(b1->next_signal("hangup"), sig("A", "hangup"));
    Json entry = log_entry(*b1);
    EXPECT_EQ(entry["text"], "📞 A → B: call, 1:01");
    EXPECT_EQ(calls(), 0u);
    EXPECT_TRUE(b2->take("commSignal").empty());
}

TEST_F(CommCallsTest, AnsweringPageClosingMidCall) {
    ring();
    answer();
    b1->close();
    EXPECT_EQ(a->next_signal("hangup"), sig("B", "hangup"));
    EXPECT_EQ(log_entry(*a)["call"]["result"], "answered");
    EXPECT_EQ(calls(), 0u);
}

TEST_F(CommCallsTest, OtherCalleePageClosingMidCallEndsNothing) {
    ring();
    answer();
    b2->close();
    a->next("commUsers");  // the close has been handled
    EXPECT_EQ(calls(), 1u);
    ASSERT_EQ(signal(*a, "B", "hangup")["ok"], true);
    EXPECT_EQ(b1->next_signal("hangup"), sig("A", "hangup"));
}

// A callee that closes while it rings may still be reached by push: the call rings on until the
// sweep ends it.
TEST_F(CommCallsTest, CalleePagesClosingWhileItRingsLeaveItToTheSweep) {
    ring(true);
    b1->close();
    b2->close();
    a->next("commUsers", [](const Json& m) { return m["users"].size() == 2 && m["users"][1]["online"] == false; });
    EXPECT_EQ(calls(), 1u);
    clock.advance(60s);
    EXPECT_EQ(a->next_signal("timeout"), sig("B", "timeout"));
    Json entry = log_entry(*a);
    EXPECT_EQ(entry["text"], "📞 Missed video call: A → B (no answer)");
    EXPECT_EQ(entry["call"], (Json{{"result", "missed"}, {"video", true}, {"secs", 0}}));
    EXPECT_EQ(calls(), 0u);
}

TEST_F(CommCallsTest, RingSweepEndsACallAfterAMinuteAndReRingsMeanwhile) {
    ring();
    auto last_ring = [&] {
        std::lock_guard lock(server->comm->calls_mutex);
        return server->comm->calls.at(0).last_ring;
    };
    SteadyTime started = last_ring();
    clock.advance(5999ms);
    comm_ring_timeout(*server->comm);
    EXPECT_EQ(last_ring(), started);
    clock.advance(1ms);
    comm_ring_timeout(*server->comm);
    EXPECT_EQ(last_ring(), started + 6s);

    clock.advance(53999ms);  // 59.999 s since the offer
    comm_ring_timeout(*server->comm);
    EXPECT_EQ(calls(), 1u);
    clock.advance(1ms);  // the running sweep ends it now
    EXPECT_EQ(a->next_signal("timeout"), sig("B", "timeout"));
    EXPECT_EQ(b1->next_signal("timeout"), sig("A", "timeout"));
    EXPECT_EQ(b2->next_signal("timeout"), sig("A", "timeout"));
    EXPECT_EQ(log_entry(*b2)["text"], "📞 Missed call: A → B (no answer)");
    EXPECT_EQ(calls(), 0u);
    // A late hang-up of the ended call finds none.
    EXPECT_EQ(signal(*a, "B", "hangup"), (Json{{"ok", true}}));
    EXPECT_TRUE(b1->take("commSignal").empty());
}

// B's pages read nothing while A sends 25 MB of candidates to them: what waits for each page stays
// within its bound, A is answered throughout, and once a page's bound is reached its socket is
// closed instead of candidates being dropped while it stays open (it reconnects and catches up).
TEST_F(CommCallsTest, AStalledPageIsHungUpOnInsteadOfLosingTexts) {
    ring();
    const std::string big(64 * 1024, 'c');
    for (int i = 0; i < 400; ++i) ASSERT_EQ(signal(*a, "B", "ice-candidate", {{"c", big}}), (Json{{"ok", true}}));
    auto pages_of_b = [&] {
        std::lock_guard lock(server->comm->clients_mutex);
        std::size_t n = 0;
        for (auto& [id, client] : server->comm->clients) {
            EXPECT_LE(client.sender->size(), COMM_OUTBOUND_LIMIT);
            EXPECT_LE(client.sender->bytes(), COMM_OUTBOUND_BYTES);
            if (client.device == "device-B") ++n;
        }
        return n;
    };
    EXPECT_TRUE(eventually([&] { return pages_of_b() == 0; }, 20s)) << pages_of_b() << " of B's pages still connected";
    // What reached B's first page before the close came whole and in order; then the socket ends
    // (a read error, where a page left open would see no more messages: a time-out).
    int candidates = 0;
    auto read_all = [&] {
        for (;;) {
            Json m = b1->next_signal("ice-candidate");
            if (m["payload"]["c"] != big) break;
            ++candidates;
        }
    };
    EXPECT_THROW(read_all(), boost::system::system_error);
    EXPECT_LT(candidates, 400);
    EXPECT_EQ(a->request("commGetIceServers")["ok"], true) << "A is still served";
}

TEST_F(CommCallsTest, ANameInACallCannotBeRenamed) {
    ring();
    EXPECT_EQ(a->request("commRename", {{"name", "Z"}})["error"], "in a call");
    EXPECT_EQ(b2->request("commRename", {{"name", "Z"}})["error"], "in a call");
}

}  // namespace
}  // namespace vorn::test
