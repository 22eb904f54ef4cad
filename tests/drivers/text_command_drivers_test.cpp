// Text command drivers over TCP against a fake device on loopback: the bytes each action writes,
// the lines a device sends and the states they become, split and joined frames.
#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>

#include "tests/drivers/support/conversation.hpp"

namespace vorn::drivers_test {
namespace {

// One step of a conversation: the driver is told to do something, or the device speaks.
struct Step {
    std::string action;           // empty: no action
    // Handed to the driver together with `action`; it has no effect on what the device sends.
    Json params = Json::object();
    std::string expect_sent;      // bytes the driver must have written for the action (after the start-up sends)
    // Blocks need not match lines: "MU", "ON\rSIC", "D\rPWON\r" carry the three lines MUON, SICD
    // and PWON, which the driver has to put together again.
    std::vector<std::string> device_sends;  // blocks the device writes, in order
    // Empty when the step expects no state; `key` and `value` are then ignored.
    std::string state;            // a state expected afterwards
    // Tells apart several values of one state, such as the zone: "Z2VOL-40;" is expected as state
    // "volume" with key "2" and value -40.
    std::optional<std::string> key;
    Json value = nullptr;
    // What the driver counts by itself must outlive this: the Global Caché row expects id 3 after
    // ids 1 and 2, although the connection is a new one.
    bool reconnect = false;       // the device drops the connection first and takes the driver's next one
    std::string log;              // a log line (part) expected afterwards
    // Shows that a reply was not credited to the wrong request: after an error for Level1, the
    // value -6.5 must land on Level2 and Level1 must stay unset.
    std::string absent_state;     // a state that must not have been set by then
    std::optional<std::string> absent_key;
};

// One conversation with one driver. Its steps share a single driver instance and run in order, so
// ids, pending reads and states carry over from step to step; reordering steps can change what the
// later ones must expect.
struct Row {
    std::string name;
    std::string driver;
    // Merged with the fake device's port by tcp_config to form the driver's configuration.
    Json settings = Json::object();
    // Checked when the first connection is taken, and handed to converse as well, because a step
    // may make the driver connect again.
    std::string on_connect;  // what the driver writes when the connection opens
    std::vector<Step> steps;
    // The Kramer row needs it: the device echoes the password in its LOGIN reply, and the log line
    // must show "(hidden)" in its place.
    std::string secret;  // a setting no log line may show
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Row.
// Without it a failing test would print the row as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A step as the harness plays it: the action's bytes are checked before the device speaks, and a
// quiet step may find its state reported earlier.
Turn turn_of(const Step& step) {
    Turn turn{.reconnect = step.reconnect, .action = step.action, .params = step.params,
              .device_sends = step.device_sends, .log = step.log};
    // Set for every step with an action, even when `expect_sent` is empty; a step in which only
    // the device speaks leaves it at its default.
    if (!step.action.empty()) turn.sent_for_action = step.expect_sent;
    if (!step.state.empty()) turn.states.push_back({step.state, step.key, step.value});
    // The null only fills the value's place: what counts here is that the state and key were never
    // set, whatever the value.
    if (!step.absent_state.empty()) turn.absent.push_back({step.absent_state, step.absent_key, nullptr});
    // Comes last because it judges the finished turn. In the split-lines Denon row, for example,
    // the second step neither acts nor sends, and its "CD" input arrived with the blocks of the
    // step before.
    look_back_when_quiet(turn);
    return turn;
}

// Holds nothing itself: each row runs as a test of its own, with a new device and a new driver.
class TextCommandDrivers : public ::testing::TestWithParam<Row> {};

TEST_P(TextCommandDrivers, Converse) {
    const Row& row = GetParam();
    // Created before the driver, which needs its port, and so destroyed after it: the driver stops
    // while the device still exists.
    TcpDevice device;
    RunningDriver driver(row.driver, tcp_config(device.port(), row.settings));
    // A fatal failure inside a helper only leaves that helper. The wrapper ends the test here, so
    // the conversation does not go on over a connection that was never taken.
    ASSERT_NO_FATAL_FAILURE(take_connection(device, driver, row.on_connect));
    ASSERT_NO_FATAL_FAILURE(converse(device, driver, turns_of(row.steps, turn_of), row.on_connect));
    expect_never_shown(driver.events, row.secret);
    // A row fails on any error the driver reported, even when all bytes and states matched.
    for (auto& e : driver.events.of<DriverErrorEvent>()) ADD_FAILURE() << e.where << ": " << e.message;
}

// What a Denon driver must write on connecting, each query ended by a carriage return. The rows
// show the matching answers: PW lines set power.on, MV power.volume, MU power.muted and SI
// power.input.
const std::string kDenonQueries = "PW?\rMV?\rMU?\rSI?\r";

// The Denon volume row fixes the scaling between 0-100 and the receiver's 0-98: 50 becomes 50 * 98
// / 100 = 49, 150 is limited to 100 and sent as 98, and 1 gives 0.98, sent as "01". Back again,
// three digits carry a half step: MV805 is 80.5, and 80.5 / 98 is 82 percent. The "MVMAX 98" line
// ahead of it must not be taken for a volume. Steps in plain braces fill the fields of Step by
// position, so a new field belongs at its end.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, TextCommandDrivers,
    ::testing::Values(
        Row{"denon_power_and_queries", "denon-avr", {}, kDenonQueries,
            {Step{"turnOn", {}, "PWON\r", {"PWON\r"}, "power.on", std::nullopt, true},
             Step{"turnOff", {}, "PWSTANDBY\r", {"PWSTANDBY\r"}, "power.on", std::nullopt, false}}},
        Row{"denon_volume_scale", "denon-avr", {}, kDenonQueries,
            {Step{"setVolume", {{"value", 50}}, "MV49\r", {"MV49\r"}, "power.volume", std::nullopt, 50},
             Step{"setVolume", {{"value", 150}}, "MV98\r", {}, "", std::nullopt, nullptr},
             Step{"setVolume", {{"value", 1}}, "MV01\r", {"MVMAX 98\rMV805\r"}, "power.volume", std::nullopt, 82}}},
        Row{"denon_split_and_joined_lines", "denon-avr", {}, kDenonQueries,
            {Step{"", {}, "", {"MU", "ON\rSIC", "D\rPWON\r"}, "power.muted", std::nullopt, true},
             Step{"", {}, "", {}, "power.input", std::nullopt, "CD"},
             Step{"setInput", {{"input", "tv"}}, "SITV\r", {"MUOFF\r"}, "power.muted", std::nullopt, false}}},
        Row{"anthem_commands_per_zone", "anthem-avr", {}, "",
            {Step{"powerOn", {}, "Z1POW1;", {"Z1POW1;"}, "power", "1", true},
             Step{"setVolume", {{"zone", 2}, {"db", 0}}, "Z2VOL+0;", {}, "", std::nullopt, nullptr},
             Step{"setVolume", {{"db", -35}}, "Z1VOL-35;", {}, "", std::nullopt, nullptr},
             Step{"setInput", {{"zone", 2}, {"input", 3}}, "Z2INP3;", {}, "", std::nullopt, nullptr}}},
        Row{"anthem_replies_split_and_rejected", "anthem-avr", {}, "",
            {Step{"", {}, "", {"!RZ2VOL;Z2V", "OL-40;Z2INP", "4; Z2POW0 ;"}, "volume", "2", -40},
             Step{"", {}, "", {}, "input", "2", "4"},
             Step{"", {}, "", {}, "power", "2", false}}},
        Row{"extron_tie_and_mute", "extron-matrix", {}, "",
            {Step{"tie", {{"input", 3}, {"output", 2}}, "3*2!\r\n"},
             Step{"mute", {{"output", 4}}, "4*1B\r\n"},
             Step{"mute", {{"output", 4}, {"state", "0"}}, "4*0B\r\n"}}},
        Row{"wyrestorm_route_and_disconnect", "wyrestorm", {}, "",
            {Step{"route", {{"txAlias", "Source1"}, {"rxAlias", "Display1"}}, "matrix set Source1 Display1\r\n"},
             Step{"disconnect", {{"rxAlias", "Display1"}}, "matrix set NULL Display1\r\n"}}},
        Row{"avpro_route_and_scaler", "avpro-edge", {}, "",
            {Step{"route", {{"input", 2}, {"output", 0}}, "SET OUT0 VS IN2\r"},
             Step{"setScalerMode", {{"output", 3}, {"mode", "2"}}, "SET OUT3 VIDEO2\r"}}},
        // Tesira answers every command, sets and toggles too, in order and without ids.
        Row{"biamp_commands_and_quoted_tag", "biamp-tesira", {}, "",
            {Step{.action = "setValue",
                  .params = {{"tag", "Level1"}, {"attribute", "level"}, {"index", 2}, {"value", -20}},
                  .expect_sent = "Level1 set level 2 -20\n",
                  .device_sends = {"Welcome to the Tesira Text Protocol Server...\r\n", "+OK\r\n"}},
             Step{.action = "toggle",
                  .params = {{"tag", "Mute 1"}, {"attribute", "mute"}},
                  .expect_sent = "\"Mute 1\" toggle mute 1\n",
                  .device_sends = {"+OK\r\n"}},
             Step{.action = "getValue",
                  .params = {{"tag", "Mute 1"}, {"attribute", "mute"}},
                  .expect_sent = "\"Mute 1\" get mute 1\n",
                  .device_sends = {"+OK \"value\":true\r\n"},
                  .state = "control.value", .key = "Mute 1.mute.1", .value = "true"},
             Step{.action = "getValue",
                  .params = {{"tag", "Zone"}, {"attribute", "label"}, {"index", 3}},
                  .expect_sent = "Zone get label 3\n",
                  .device_sends = {"+OK \"value\":\"Caf\xC3", "\xA9\"\r\n"},  // é split between reads
                  .state = "control.value", .key = "Zone.label.3", .value = "Caf\u00e9"}}},
        Row{"biamp_set_reply_not_taken_for_a_read", "biamp-tesira", {}, "",
            {Step{.action = "setValue",
                  .params = {{"tag", "Level1"}, {"attribute", "level"}, {"value", -20}},
                  .expect_sent = "Level1 set level 1 -20\n"},
             Step{.action = "getValue",
                  .params = {{"tag", "Level1"}, {"attribute", "level"}},
                  .expect_sent = "Level1 get level 1\n",
                  .device_sends = {"+OK\r\n+OK \"val", "ue\":-20.000000\r\n"},
                  .state = "control.value", .key = "Level1.level.1", .value = "-20.000000"}}},
        Row{"biamp_error_reply_drops_its_read", "biamp-tesira", {}, "",
            {Step{.action = "getValue",
                  .params = {{"tag", "Level1"}, {"attribute", "level"}},
                  .expect_sent = "Level1 get level 1\n"},
             Step{.action = "getValue",
                  .params = {{"tag", "Level2"}, {"attribute", "level"}},
                  .expect_sent = "Level2 get level 1\n",
                  .device_sends = {"! \"publishToken\":\"x\" \"value\":1\r\n-ERR address not found\r\n",
                                   "+OK \"value\":-6.5\r\n"},
                  .state = "control.value", .key = "Level2.level.1", .value = "-6.5",
                  .absent_state = "control.value", .absent_key = "Level1.level.1"},
             Step{.action = "getValue",
                  .params = {{"tag", "Level3"}, {"attribute", "mute"}},
                  .expect_sent = "Level3 get mute 1\n",
                  .device_sends = {"+OK\n"},  // no value in the answer: the whole line stands for it
                  .state = "control.value", .key = "Level3.mute.1", .value = "+OK"}}},
        // Failures other than "-ERR" answer their command too, or later values land on the wrong control.
        Row{"biamp_every_failure_reply_drops_its_read", "biamp-tesira", {}, "",
            {Step{.action = "getValue",
                  .params = {{"tag", "Level1"}, {"attribute", "level"}},
                  .expect_sent = "Level1 get level 1\n"},
             Step{.action = "getValue",
                  .params = {{"tag", "Level2"}, {"attribute", "level"}},
                  .expect_sent = "Level2 get level 1\n"},
             Step{.action = "getValue",
                  .params = {{"tag", "Level3"}, {"attribute", "level"}},
                  .expect_sent = "Level3 get level 1\n",
                  .device_sends = {"-CANNOT_DELIVER\r\n-GENERAL FAILURE\r\n+OK \"value\":-3\r\n"},
                  .state = "control.value", .key = "Level3.level.1", .value = "-3",
                  .absent_state = "control.value", .absent_key = "Level1.level.1"},
             Step{.absent_state = "control.value", .absent_key = "Level2.level.1"}}},
        Row{"furman_commands_with_sequencer", "furman-pwm", {{"sequencer", 2}}, "",
            {Step{"sequencerOn", {}, "!SEQ_ON\r"},
             Step{"sequencerOff", {}, "!SEQ_OFF\r"},
             Step{"bankOn", {{"outlet", 3}}, "!BANK_ON 2 3\r"},
             Step{"bankOff", {{"outlet", 3}}, "!BANK_OFF 2 3\r"},
             Step{"allOff", {}, "!ALL_OFF 2\r"}}},
        Row{"furman_sequencer_not_a_number", "furman-pwm", {{"sequencer", "rack"}}, "",
            {Step{"bankOn", {{"outlet", 1}}, "!BANK_ON 1 1\r"},
             Step{"allOff", {}, "!ALL_OFF 1\r"}}},
        Row{"global_cache_ir_ids_count_across_reconnects", "global-cache", {}, "",
            {Step{"sendIr", {{"irCode", "38000,1,1,342,171,21,21"}}, "sendir,1:1,1,38000,1,1,342,171,21,21\r"},
             Step{"sendIr", {{"irCode", "38000,1,1,21,21"}}, "sendir,1:1,2,38000,1,1,21,21\r"},
             Step{.action = "sendIr", .params = {{"irCode", "38000,1,1,21,21"}},
                  .expect_sent = "sendir,1:1,3,38000,1,1,21,21\r", .reconnect = true}}},
        Row{"global_cache_relay_state_devices_and_errors", "global-cache", {{"module", 1}, {"connector", 3}}, "",
            {Step{"setStateOn", {}, "setstate,1:3,1\r", {"sta", "te,1:3,1\rERR_1:3,008\r"}, "connector.state",
                  std::nullopt, true, false, "Global Caché error: ERR_1:3,008"},
             Step{"setStateOff", {}, "setstate,1:3,0\r", {"state,1:3, 0 \r"}, "connector.state", std::nullopt, false},
             Step{.action = "discoverDevices", .expect_sent = "getdevices\r",
                  .device_sends = {"device,0,0 ETHERNET\rdevice,1,3 RELAY\rendlistdevices\r"},
                  .log = "Device: device,1,3 RELAY"}}},
        Row{"justaddpower_flexible_telnet", "justaddpower", {}, "",
            {Step{"setChannel", {{"channel", 4}}, "channel -v 4\r"},
             Step{"setAudioChannel", {{"channel", 2}}, "channel -a 2\r"}}},
        // A secured Kramer wants LOGIN at every connect; its reply echoes the password.
        Row{"kramer_login_route_and_logged_replies", "kramer-matrix",
            {{"loginLevel", "Admin"}, {"password", "s3cret"}}, "#LOGIN Admin,s3cret\r",
            {Step{.device_sends = {"~01@LOGIN Admin,s3cret OK\r\n"}, .log = "Reply: ~01@LOGIN Admin,(hidden) OK"},
             Step{.action = "route", .params = {{"output", 2}, {"input", 3}}, .expect_sent = "#ROUTE 1,2,3\r",
                  .device_sends = {"~01@ROU", "TE 1,2,3 OK\r\n~01@", "VID 3>2 OK\r\n"},
                  .log = "Reply: ~01@ROUTE 1,2,3 OK"},
             Step{.log = "Reply: ~01@VID 3>2 OK"},
             Step{.action = "sendRaw", .params = {{"command", "VID 3>2"}}, .expect_sent = "#VID 3>2\r"},
             Step{.reconnect = true}},
            "s3cret"},
        Row{"kramer_without_login", "kramer-matrix", {}, "",
            {Step{"route", {{"layer", 2}, {"output", 1}, {"input", 4}}, "#ROUTE 2,1,4\r"}}}));

// A decoder's HTTP API on loopback: records each request and answers every one with `status`.
class LoopbackHttpApi {
public:
    // Copied out of the parsed message, so it stays valid after the connection is gone.
    struct Request {
        std::string method, target, content_type, body;
    };

    explicit LoopbackHttpApi(unsigned status)
        : status_(status), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        // Bound to port 0, the system picks a free port; it is read back here for the driver's
        // configuration.
        port_ = acceptor_.local_endpoint().port();
        // Lets accept return at once when nobody connects, so that serve() gets to look at
        // `stop_`. A blocking accept would leave the destructor waiting in join.
        acceptor_.non_blocking(true);
        // Started last, when the port is known, the acceptor is set up and every member that
        // serve() uses exists.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackHttpApi() {
        // The flag must be set before the join. An idle serve() sees it after its 2 ms sleep; one
        // that is handling a request finishes that first.
        stop_ = true;
        thread_.join();
    }
    unsigned short port() const { return port_; }
    // Gives a copy made under the lock, so a test can go through it while serve() adds more.
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Actions answer before their request is made, so tests wait for it.
    std::vector<Request> wait_requests(std::size_t count, std::chrono::milliseconds timeout = 5s) const {
        // On a timeout the list comes back as it is, perhaps shorter than `count` and without any
        // failure reported, so the caller has to check its size before indexing.
        auto until = std::chrono::steady_clock::now() + timeout;
        while (requests().size() < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
        return requests();
    }

private:
    // Runs on `thread_` and takes one connection at a time, with a single request on each. Every
    // call takes an error code, because an exception leaving this thread would end the whole test
    // program.
    void serve() {
        namespace http = boost::beast::http;
        while (!stop_) {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            // Usually this only means that no connection is waiting. The pause keeps the loop from
            // spinning, and `continue` returns to the check of `stop_`.
            if (ec) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            // The read and write below count on waiting for their data. On a non-blocking socket
            // the read could fail with would_block, and the request would be dropped unrecorded.
            socket.non_blocking(false);
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> req;
            http::read(socket, buffer, req, ec);
            // A connection that ends before its request is complete is neither recorded nor
            // answered.
            if (ec) continue;
            {
                // Recorded before the answer goes out: once a test sees the driver react to the
                // answer, the request is already in the list. The lock ends with this block, so it
                // is not held during the write.
                std::lock_guard lock(mutex_);
                requests_.push_back({std::string(req.method_string()), std::string(req.target()),
                                     std::string(req[http::field::content_type]), req.body()});
            }
            http::response<http::string_body> res{static_cast<http::status>(status_), req.version()};
            res.set(http::field::content_type, "application/json");
            res.body() = "{}";
            // Tells the client that the connection closes after this answer, as the loop reads no
            // second request from it.
            res.keep_alive(false);
            // Derives Content-Length from the body, 2 for "{}", so it has to follow the line that
            // sets the body.
            res.prepare_payload();
            http::write(socket, res, ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
        }
    }

    unsigned status_;
    // Never run, as only blocking and polled calls are used. Declared before the acceptor, which
    // is built on it and must be destroyed first.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    // Written by the test's thread and read by serve() without the mutex, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards `requests_` between the two threads; mutable so that the const requests() can lock
    // it.
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

// The "http" transport is what sets these tests apart from the Telnet row of the same driver in
// the table above.
Json unified_mode_config(unsigned short port) {
    return Json{{"connection", {{"transport", "http"}, {"host", "127.0.0.1"}, {"port", port}}},
                {"settings", Json::object()}};
}

TEST(JustAddPowerUnifiedMode, SetChannelPostsTheJsonCommand) {
    LoopbackHttpApi api(200);
    RunningDriver driver("justaddpower", unified_mode_config(api.port()));
    auto reply = driver.call("setChannel", {{"channel", 4}});
    ASSERT_TRUE(reply.ok) << reply.error;
    // The reply to the call does not mean that the request has been made, so the test waits for it
    // before looking.
    auto requests = api.wait_requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/cgi-bin/api/command/channel");
    EXPECT_EQ(requests[0].content_type, "application/json");
    // Compared as parsed JSON, so the order of the fields and the spacing do not matter.
    EXPECT_EQ(Json::parse(requests[0].body), (Json{{"cmd", "set"}, {"channel", 4}}));

    // Unified Mode has no separate audio channel: only a notice, no request.
    ASSERT_TRUE(driver.call("setAudioChannel", {{"channel", 2}}).ok);
    // Waiting for the notice first makes the count below meaningful: by then the driver has dealt
    // with the call.
    EXPECT_TRUE(driver.events.wait_log("setAudioChannel is only available in Flexible Mode (Telnet)"));
    EXPECT_EQ(api.requests().size(), 1u);
    EXPECT_FALSE(driver.events.has_log("setChannel failed"));
    for (auto& e : driver.events.of<DriverErrorEvent>()) ADD_FAILURE() << e.where << ": " << e.message;
}

// A call without a channel is refused before any request: no body without its channel goes out.
TEST(JustAddPowerUnifiedMode, SetChannelWithoutChannelPostsNothing) {
    LoopbackHttpApi api(200);
    RunningDriver driver("justaddpower", unified_mode_config(api.port()));
    // The reply is left unchecked; the refusal is looked for in the driver's error event below.
    driver.call("setChannel", Json::object());
    ASSERT_TRUE(driver.events.wait([](const auto& events) {
        for (auto& e : test::of_kind<DriverErrorEvent>(events))
            if (e.where == "action:setChannel" && e.message.find("channel is required") != std::string::npos) return true;
        return false;
    }));
    // This valid call serves as a marker. Had the refused call posted something, that would be
    // expected as the first request, and the comparison with channel 2 below would fail.
    ASSERT_TRUE(driver.call("setChannel", {{"channel", 2}}).ok);
    auto requests = api.wait_requests(1);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(Json::parse(requests[0].body), (Json{{"cmd", "set"}, {"channel", 2}}));
}

TEST(JustAddPowerUnifiedMode, FailuresAreOnlyLogged) {
    LoopbackHttpApi api(503);
    RunningDriver refused("justaddpower", unified_mode_config(api.port()));
    // The call still succeeds, since it is answered before the HTTP status is known; the 503 shows
    // up in the log alone.
    ASSERT_TRUE(refused.call("setChannel", {{"channel", 1}}).ok);
    EXPECT_TRUE(refused.events.wait_log("setChannel failed: HTTP 503"));

    // The acceptor reserves a free port just long enough to learn its number. It closes at the end
    // of the block, so the driver's connection should then find no listener there.
    unsigned short closed_port = 0;
    {
        asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = probe.local_endpoint().port();
    }
    RunningDriver unreachable("justaddpower", unified_mode_config(closed_port));
    ASSERT_TRUE(unreachable.call("setChannel", {{"channel", 1}}).ok);
    // With no HTTP answer there is no status to name, so the text differs from the 503 case.
    EXPECT_TRUE(unreachable.events.wait_log("setChannel failed: fetch failed"));
    // Neither kind of failure may surface as a driver error, so both drivers are checked.
    for (auto* d : {&refused, &unreachable})
        for (auto& e : d->events.of<DriverErrorEvent>()) ADD_FAILURE() << e.where << ": " << e.message;
}

}  // namespace
}  // namespace vorn::drivers_test
