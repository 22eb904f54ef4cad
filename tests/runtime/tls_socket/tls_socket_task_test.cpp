// The tls socket task against a scripted TLS server on loopback serving certificates made at
// test time (a CA-signed one trusted through SSL_CERT_FILE, a self-signed one, a wrong name).
#include <gtest/gtest.h>

#include "runtime/tls/tls_socket.hpp"
#include "tests/fixtures/fetch/trust_test_ca.hpp"
#include "tests/runtime/tls_socket/tls_device.hpp"

namespace vorn {
namespace {

using namespace vorn::test;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Joins the payloads of the data events, because a stream may arrive in any number of pieces.
// Tests compare the joined text and not single events.
std::string data_of(const std::vector<TlsEvent>& events) {
    std::string out;
    for (const auto& e : events)
        if (auto* d = std::get_if<TlsData>(&e.value)) out.append(d->bytes.begin(), d->bytes.end());
    return out;
}

// The index of the variant picks the name, so this list must keep the order and number of the
// alternatives in TlsEvent; a further alternative without a name would read past the array.
std::string kind(const TlsEvent& event) {
    static const char* names[] = {"secureConnect", "data", "end", "written", "error", "close"};
    return names[event.value.index()];
}

// Runs one socket task on its own loop. A test pushes into `commands` and watches `events`; the
// task is started and aborted on the loop. `task` is declared last and so is released first, while
// the loop and the recorder still exist.
struct TlsRig {
    DriverLoop loop;
    Recorder<TlsEvent> events;
    std::shared_ptr<TlsCommandChannel> commands = std::make_shared<TlsCommandChannel>();
    std::shared_ptr<HostObject> task;

    explicit TlsRig(TlsSocketTarget target) {
        task = loop.run([&] { return start_tls_socket_task(loop.io(), target, commands, events.sink()); });
    }
    ~TlsRig() {
        loop.run([this] {
            // Aborting ends the posting before the recorder behind the sink is destroyed. A test
            // may have aborted already, so a second abort has to be harmless.
            task->abort();
            return 0;
        });
    }
    // Relies on close being the last event, so once this returns true the recorded list is
    // complete.
    bool wait_close() {
        return events.wait([](const auto& list) { return !list.empty() && list.back().is_close(); });
    }
    std::vector<std::string> kinds() {
        std::vector<std::string> out;
        for (const auto& e : events.events()) out.push_back(kind(e));
        return out;
    }
    std::string data() { return data_of(events.events()); }
    // The message of the first error, or an empty string if there was none, which lets assertions
    // print it in either case.
    std::string error() {
        for (const auto& e : events.events())
            if (auto* err = std::get_if<TlsError>(&e.value)) return err->message;
        return {};
    }
};

TEST(TlsSocket, EchoThenHalfCloseStillReadsUntilThePeerCloses) {
    TlsDevice device("server");
    std::string before_end;
    device.serve([&](ServerStream& stream) {
        char buffer[4];
        // Blocks until all four bytes are in, so "ping" is consumed whole and read_to_end sees
        // only what follows it.
        asio::read(stream, asio::buffer(buffer));
        asio::write(stream, asio::buffer(buffer));           // echo "ping"
        before_end = read_to_end(stream);                     // until the client's end()
        asio::write(stream, asio::buffer(std::string("bye")));  // the device still answers
        boost::system::error_code ignored;
        stream.shutdown(ignored);
    });
    // The fields are host, port, whether to verify, and an optional server name. Without the last
    // one the host itself is the name checked.
    TlsRig rig({"localhost", device.port(), true, std::nullopt});
    ASSERT_TRUE(rig.events.wait_count(1));
    ASSERT_EQ(rig.kinds()[0], "secureConnect") << rig.error();
    rig.commands->push(TlsWrite{1, bytes_of("ping")});
    ASSERT_TRUE(rig.events.wait([](const auto& list) { return data_of(list) == "ping"; }));
    // An empty write sends no bytes but still has to be confirmed with a "written" event.
    rig.commands->push(TlsWrite{2, bytes_of("")});
    rig.commands->push(TlsEndCommand{});
    rig.commands->push(TlsWrite{3, bytes_of("too late")});  // not taken after End

    ASSERT_TRUE(rig.wait_close());
    EXPECT_EQ(rig.data(), "pingbye");
    auto kinds = rig.kinds();
    EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()), (std::vector<std::string>{"end", "close"}));
    EXPECT_FALSE(std::get<TlsClose>(rig.events.events().back().value).had_error);
    // Writes 1 and 2 are confirmed. Write 3 was queued after the end command and gets no event.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "written"), 2);
    // Neither the empty write nor the late one reached the device between the echo and the
    // client's close notification.
    EXPECT_EQ(before_end, "");
}

TEST(TlsSocket, PeerClosingRightAfterTheHandshakeEndsCleanly) {
    TlsDevice device("server");
    device.serve([](ServerStream& stream) {
        boost::system::error_code ignored;
        stream.shutdown(ignored);
    });
    TlsRig rig({"127.0.0.1", device.port(), true, std::nullopt});
    // The test pushes no command: the task answers the device's close notification by itself, with
    // "end" and then "close".
    ASSERT_TRUE(rig.wait_close());
    EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"secureConnect", "end", "close"}));
}

// Without the close notification the data may have been cut short: a failed read, not an end.
TEST(TlsSocket, PeerDroppingTcpWithoutCloseNotifyIsAReadError) {
    TlsDevice device("server");
    device.serve([](ServerStream& stream) {
        asio::write(stream, asio::buffer(std::string("partial")));
        // Closing the TCP socket underneath skips the TLS shutdown, so no close notification is
        // sent.
        stream.next_layer().close();
    });
    TlsRig rig({"127.0.0.1", device.port(), true, std::nullopt});
    ASSERT_TRUE(rig.wait_close());
    // What arrived before the drop is still delivered, and the "end" event is missing because the
    // stream did not finish properly.
    EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"secureConnect", "data", "error", "close"}));
    EXPECT_EQ(rig.data(), "partial");
    EXPECT_EQ(rig.error(), "read EIO");
    EXPECT_TRUE(std::get<TlsClose>(rig.events.events().back().value).had_error);
}

TEST(TlsSocket, ConnectFailures) {
    struct Case {
        const char* what;
        std::string cert;  // empty: nobody listens
        // A port of 0 in the table is filled in once the device of that case is listening.
        TlsSocketTarget target;
        std::string error;  // a prefix of the error text
    };
    // Taken once, so the target and the expected text name the same port.
    const auto refused_port = closed_tcp_port();
    const std::string refused = "connect ECONNREFUSED 127.0.0.1:" + std::to_string(refused_port);
    std::vector<Case> cases{
        {"self-signed, verifying", "selfsigned", {"localhost", 0, true, std::nullopt}, "self-signed certificate"},
        {"untrusted issuer", "unknown", {"localhost", 0, true, std::nullopt}, "unable to verify the first certificate"},
        {"name not covered", "server", {"127.0.0.1", 0, true, "other.example"},
         "Hostname/IP does not match certificate's altnames ("},
        {"expired", "expired", {"localhost", 0, true, std::nullopt}, "certificate has expired"},
        {"invalid server name", "server", {"127.0.0.1", 0, true, "bad name!"}, "invalid dns name"},
        {"refused", "", {"127.0.0.1", refused_port, true, std::nullopt}, refused},
        {"unresolvable", "", {"no-such-device.invalid", 443, true, std::nullopt},
         "connect ENOTFOUND no-such-device.invalid:443"},
    };
    for (auto& c : cases) {
        // Empty for the two cases without a listener. The rig is declared after it and so goes
        // first. If a task failed before connecting, the device's destructor wakes its own accept
        // and can then join its thread.
        std::optional<TlsDevice> device;
        if (!c.cert.empty()) {
            device.emplace(c.cert);
            device->serve([](ServerStream&) {});
            c.target.port = device->port();
        }
        TlsRig rig(c.target);
        ASSERT_TRUE(rig.wait_close()) << c.what;
        // A failure before the connection is ready gives neither "secureConnect" nor "end".
        EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"error", "close"})) << c.what;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The altnames message needs it, as its text goes on after the bracket.
        EXPECT_EQ(rig.error().rfind(c.error, 0), 0u) << c.what << ": " << rig.error();
        EXPECT_TRUE(std::get<TlsClose>(rig.events.events().back().value).had_error);
    }
}

// The same certificate is refused in ConnectFailures; here only the verify flag differs.
TEST(TlsSocket, WithoutVerificationASelfSignedServerIsAccepted) {
    TlsDevice device("selfsigned");
    device.serve([](ServerStream& stream) {
        asio::write(stream, asio::buffer(std::string("hi")));
        boost::system::error_code ignored;
        stream.shutdown(ignored);
    });
    TlsRig rig({"localhost", device.port(), false, std::nullopt});
    ASSERT_TRUE(rig.wait_close());
    EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"secureConnect", "data", "end", "close"}));
    EXPECT_EQ(rig.data(), "hi");
}

TEST(TlsSocket, AbortPostsNothingMore) {
    TlsDevice device("server");
    // Set on the device's thread and polled by the test's thread, hence atomic.
    std::atomic<bool> closed{false};
    device.serve([&](ServerStream& stream) {
        // Returns on any read error, so the flag is set whether the client sent a close
        // notification or just dropped the connection.
        read_to_end(stream);
        closed = true;
    });
    TlsRig rig({"localhost", device.port(), true, std::nullopt});
    ASSERT_TRUE(rig.events.wait_count(1));
    rig.loop.run([&] {
        rig.task->abort();
        return 0;
    });
    // Waits up to 5 seconds, 500 steps of 10 ms, for the device to see the connection go. The
    // events are checked after that, so a late "close" has had time to show up.
    for (int i = 0; i < 500 && !closed; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(closed);
    EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"secureConnect"}));
}

TEST(TlsSocket, DnsNames) {
    EXPECT_TRUE(is_valid_dns_name("localhost"));
    EXPECT_TRUE(is_valid_dns_name("device-1.example.com."));
    EXPECT_TRUE(is_valid_dns_name("_srv.example"));
    // Spaces, hyphens at either edge of a label and empty labels are refused. A trailing dot is
    // allowed after a name, but a dot alone is not a name.
    for (const char* bad : {"", "bad name", "-lead.example", "trail-.example", "a..b", "."})
        EXPECT_FALSE(is_valid_dns_name(bad)) << bad;
    // A DNS label holds at most 63 characters, so 64 is the first length refused.
    EXPECT_FALSE(is_valid_dns_name(std::string(64, 'a') + ".example"));
}

}  // namespace
}  // namespace vorn
