// Envisalink alarm panel drivers against a fake module on loopback: the TPI login, the frames each
// action writes (DSC checksums, Honeywell keypresses), reports turned into states and events, the
// keep-alive, and secrets kept out of logs and events.
#include <gtest/gtest.h>

#include "tests/drivers/support/conversation.hpp"

namespace vorn::drivers_test {
namespace {

struct Emitted {
    std::string id;
    Json params;
};

// One step: the driver is told to do something and/or the module speaks; then what must follow.
struct Step {
    std::string action;  // empty: no action
    Json params = Json::object();
    std::vector<std::string> device_sends;  // blocks the module writes, in order
    std::string expect_sent;                // exact bytes the driver writes for this step
    std::vector<ExpectedState> states = {};
    std::vector<Emitted> events = {};
    std::string log = {};  // a log line expected to contain this
};

struct Row {
    std::string name;
    std::string driver;
    Json settings = Json::object();
    std::vector<Step> steps;
    std::vector<std::string> secrets = {};  // never in a log line or an event
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A step as the harness plays it: the module speaks after the action, and the bytes are checked
// once the driver handled what it said.
Turn turn_of(const Step& step) {
    Turn turn{.action = step.action, .params = step.params, .device_sends = step.device_sends, .states = step.states,
              .log = step.log};
    if (!step.action.empty() || !step.expect_sent.empty()) turn.sent = step.expect_sent;
    for (auto& e : step.events) turn.events.push_back({e.id, e.params});
    return turn;
}

std::vector<Turn> turns(const std::vector<Step>& steps) { return turns_of(steps, turn_of); }

void expect_secrets_kept(const RunningDriver& driver, const std::vector<std::string>& secrets) {
    for (auto& secret : secrets) expect_never_shown(driver.events, secret);
}

class AlarmPanelDrivers : public ::testing::TestWithParam<Row> {};

TEST_P(AlarmPanelDrivers, Converse) {
    const Row& row = GetParam();
    TcpDevice device;
    RunningDriver driver(row.driver, tcp_config(device.port(), row.settings));
    ASSERT_NO_FATAL_FAILURE(take_connection(device, driver));
    ASSERT_NO_FATAL_FAILURE(converse(device, driver, turns(row.steps)));
    expect_secrets_kept(driver, row.secrets);
    for (auto& e : driver.events.of<DriverErrorEvent>()) ADD_FAILURE() << e.where << ": " << e.message;
}

// DSC TPI lines: code, data, checksum (sum of the characters modulo 256 in hex), CR LF.
const std::string kDscLoginRequest = "5053CD\r\n";
const std::string kDscAckLogin = "5000052A\r\n";  // acknowledges the login command, before its result
const std::string kDscLoginAccepted = "5051CB\r\n";
const std::string kDscLoginRejected = "5050CA\r\n";
const std::string kDscPoll = "00090\r\n";
const Step kDscLogin{"", {}, {kDscLoginRequest}, "005qzpx68\r\n"};
const Step kDscLoggedIn{"", {}, {kDscAckLogin, kDscLoginAccepted}, "", {}, {{"connected", Json::object()}}, "Logged in"};

const Step kVistaLogin{"", {}, {"Login:\r\n"}, "qzpx\r\n"};
const Step kVistaLoggedIn{"", {}, {"OK\r\n"}, "", {}, {{"connected", Json::object()}}, "Logged in"};

INSTANTIATE_TEST_SUITE_P(
    Catalogue, AlarmPanelDrivers,
    ::testing::Values(
        Row{"dsc_login_with_factory_password",
            "dsc-powerseries",
            {},
            {kDscLogin, kDscLoggedIn},
            {"qzpx"}},
        Row{"dsc_login_with_set_password",
            "dsc-powerseries",
            {{"password", "Sekr1t"}},
            {Step{"", {}, {"505", "3CD\r\n"}, "005Sekr1tCF\r\n"}, kDscLoggedIn},
            {"Sekr1t"}},
        Row{"dsc_action_frames",
            "dsc-powerseries",
            {{"accessCode", "2468"}},
            {Step{"armAway", {{"partition", 1}}, {}, "0301C4\r\n"},
             Step{"armAway", {}, {}, "0301C4\r\n"},
             Step{"armStay", {{"partition", 2}}, {}, "0312C6\r\n"},
             Step{"disarm", {}, {}, "0401246899\r\n"},
             Step{"disarm", {{"partition", 3}, {"code", "1234"}}, {}, "0403123491\r\n"},
             Step{"sendKeys", {{"keys", "*1"}}, {}, "0711*124\r\n"}},
            {"2468", "1234"}},
        Row{"dsc_reports_split_and_joined",
            "dsc-powerseries",
            {},
            {kDscLogin, kDscLoggedIn,
             Step{"", {}, {"609", "00130\r\n61", "000229\r\n"}, "",
                  {{"zone.open", "1", true}, {"zone.open", "2", false}},
                  {{"zoneOpen", {{"zone", 1}}}, {"zoneRestore", {{"zone", 2}}}}},
             Step{"", {}, {"65210FE\r\n50\r\n6541D0\r\n"}, "", {{"partition.status", "1", "alarm"}},
                  {{"partitionArmed", {{"partition", 1}, {"mode", "0"}}}, {"alarm", {{"partition", 1}}}}},
             Step{"", {}, {"6551D1\r\n"}, "", {{"partition.status", "1", "disarmed"}},
                  {{"partitionDisarmed", {{"partition", 1}}}}}}},
        Row{"vista_login",
            "honeywell-vista",
            {},
            {kVistaLogin, kVistaLoggedIn},
            {"qzpx"}},
        Row{"vista_login_failed",
            "honeywell-vista",
            {{"password", "Sekr1t"}},
            {Step{"", {}, {"Log", "in:\r\n"}, "Sekr1t\r\n"},
             Step{"", {}, {"FAILED\r\n"}, "", {}, {{"loginFailed", Json::object()}}, "TPI login failed: FAILED"}},
            {"Sekr1t"}},
        Row{"vista_keypresses",
            "honeywell-vista",
            {{"accessCode", "2468"}},
            {Step{"disarm", {{"partition", 2}, {"code", "1234"}}, {},
                  "^03,2,1$\r\n^03,2,2$\r\n^03,2,3$\r\n^03,2,4$\r\n^03,2,1$\r\n"},
             Step{"armAway", {}, {}, "^03,1,2$\r\n^03,1,4$\r\n^03,1,6$\r\n^03,1,8$\r\n^03,1,2$\r\n"},
             Step{"armStay", {{"partition", 1}, {"code", "9"}}, {}, "^03,1,9$\r\n^03,1,3$\r\n"},
             Step{"armInstant", {{"code", "9"}}, {}, "^03,1,9$\r\n^03,1,4$\r\n"},
             Step{"sendKeys", {{"partition", 3}, {"keys", "*#"}}, {}, "^03,3,*$\r\n^03,3,#$\r\n"}},
            {"2468", "1234"}},
        Row{"vista_contact_id_events",
            "honeywell-vista",
            {},
            {kVistaLogin,
             // Reports before the login are not read.
             Step{"", {}, {"%03,344101001$\r\n"}, ""},
             kVistaLoggedIn,
             Step{"", {}, {"%03,344101001$\r\n"}, "", {{"partition.status", "1", "armed"}},
                  {{"partitionChange", {{"partition", 1}, {"status", "armed"}}}}},
             Step{"", {}, {"%03,1130", "02015$\r\n%00,01,1C08,08,00,****DISARMED****  Ready to Arm  $\r\n"}, "",
                  {{"zone.open", "15", true}}, {{"alarm", {{"partition", 2}}}},
                  "Alarm event: Burglary in Progress (partition 2, zone/user 15)"},
             Step{"", {}, {"%03,313002015$\r\n"}, "", {{"zone.open", "15", false}},
                  {{"zoneChange", {{"zone", 15}, {"open", false}}}}},
             Step{"", {}, {"%03,199901003$\r\n"}, "", {{"zone.open", "3", true}}, {},
                  "Alarm event: CID 999 (partition 1, zone/user 3)"},
             Step{"", {}, {"%03,140702004$\r\n"}, "", {{"partition.status", "2", "disarmed"}},
                  {{"partitionChange", {{"partition", 2}, {"status", "disarmed"}}}}},
             Step{"", {}, {"^0C,$\r\n"}, "", {}, {}, "Envisalink reported an invalid command"}}}));

// The module acknowledges the login command with 500 before the 505 that carries the result: a
// rejected password is no login, and only the acceptance that follows a retry is.
TEST(DscPowerSeriesLogin, DecidedByTheLoginResultNotByTheAcknowledgement) {
    TcpDevice device;
    RunningDriver driver("dsc-powerseries", tcp_config(device.port(), {{"password", "Wr0ng"}}));
    ASSERT_NO_FATAL_FAILURE(take_connection(device, driver));
    ASSERT_NO_FATAL_FAILURE(converse(
        device, driver,
        turns({Step{"", {}, {kDscLoginRequest}, "005Wr0ng63\r\n"},
               Step{"", {}, {kDscAckLogin, kDscLoginRejected}, "", {}, {}, "TPI login failed: password rejected"}})));
    EXPECT_TRUE(driver.events.emitted("connected").empty()) << "a rejected password counted as a login";
    EXPECT_FALSE(driver.events.has_log("Logged in"));

    ASSERT_NO_FATAL_FAILURE(converse(
        device, driver,
        turns({Step{"", {}, {kDscLoginRequest}, "005Wr0ng63\r\n"},
               Step{"", {}, {kDscAckLogin, kDscLoginAccepted}, "", {}, {{"connected", Json::object()}}, "Logged in"}})));
    EXPECT_EQ(driver.events.emitted("connected").size(), 1u);
    expect_secrets_kept(driver, {"Wr0ng"});
    for (auto& e : driver.events.of<DriverErrorEvent>()) ADD_FAILURE() << e.where << ": " << e.message;
}

// The keep-alive starts with the login (the first 500 or OK), runs every 10 s, is not doubled by
// later acknowledgements, and stops with the connection. Driver time runs 10 times faster here.
struct KeepAliveCase {
    std::string driver;
    Step login;
    Step logged_in;
    std::string again;  // lines the module may send again once logged in: answered with nothing
    std::string keep_alive;
};

void PrintTo(const KeepAliveCase& c, std::ostream* os) { *os << c.driver; }

class AlarmPanelKeepAlive : public ::testing::TestWithParam<KeepAliveCase> {};

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST_P(AlarmPanelKeepAlive, OneTimerPerLogin) {
    const auto& c = GetParam();
    FastClock fast(10);  // the 10 s keep-alive every second
    TcpDevice device;
    RunningDriver driver(c.driver, tcp_config(device.port()));
    ASSERT_NO_FATAL_FAILURE(take_connection(device, driver));
    ASSERT_NO_FATAL_FAILURE(converse(device, driver, turns({c.login, c.logged_in})));
    device.send(c.again + c.again);
    ASSERT_TRUE(driver.wait_settled(device));
    // The keep-alive is the driver's only timer: the later acknowledgements started no second one.
    EXPECT_EQ(driver.activity().live_timers, 1u);

    ASSERT_TRUE(device.wait_contains(c.keep_alive, 3s)) << "no keep-alive: " << device.received();
    EXPECT_TRUE(device.wait_received(c.keep_alive + c.keep_alive, 3s)) << device.received();
    EXPECT_EQ(driver.events.emitted("connected").size(), 1u);

    device.drop();
    ASSERT_TRUE(driver.events.wait([](const auto& events) { return test::emitted(events, "disconnected").size() == 1; }));
    EXPECT_TRUE(driver.wait_activity([](const DriverActivity& a) { return a.live_timers == 0; }))
        << "keep-alive outlived its connection";
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(driver.wait_connected());
    ASSERT_TRUE(driver.wait_settled(device));
    EXPECT_EQ(device.received(), "");
    for (auto& e : driver.events.of<DriverErrorEvent>()) ADD_FAILURE() << e.where << ": " << e.message;
}

INSTANTIATE_TEST_SUITE_P(Catalogue, AlarmPanelKeepAlive,
                         ::testing::Values(KeepAliveCase{"dsc-powerseries", kDscLogin, kDscLoggedIn,
                                                         kDscAckLogin + kDscLoginRequest + kDscLoginAccepted, kDscPoll},
                                           KeepAliveCase{"honeywell-vista", kVistaLogin, kVistaLoggedIn, "OK\r\nLogin:\r\n",
                                                         "^00,$\r\n"}));

}  // namespace
}  // namespace vorn::drivers_test
