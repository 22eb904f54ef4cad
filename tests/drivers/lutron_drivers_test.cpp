// Lutron Integration Protocol drivers (Caséta Smart Bridge PRO, HomeWorks QS / RadioRA 2) against a
// fake processor on loopback: the telnet login, the exact bytes of each command, monitoring lines
// turned into states per integration id, and a login that starts over after a reconnect.
#include <gtest/gtest.h>

#include "tests/drivers/support/conversation.hpp"

namespace vorn::drivers_test {
namespace {

const std::string kFactoryPassword = "quixabermot";

// One step: the device may drop and take the reconnect, then speaks; the driver may be told to do
// something; then exactly `expect_sent` must have been written since the previous step.
struct Step {
    std::vector<std::string> device_sends;
    std::string action;  // empty: no action
    Json params = Json::object();
    std::string expect_sent;
    std::vector<ExpectedState> states;
    std::vector<ExpectedState> absent;  // states that must not have been set (value unused)
    std::string event;                  // an event expected now ...
    Json event_params = nullptr;        // ... with these parameters
    std::size_t event_count = 0;        // ... emitted this many times in all (0: not counted)
    bool reconnect = false;
};

struct Row {
    std::string name;
    std::string driver;
    Json settings = Json::object();
    std::vector<Step> steps;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A step as the harness plays it: the processor speaks first and is heard out, then the action,
// then exactly `expect_sent` and nothing after it.
Turn turn_of(const Step& step) {
    Turn turn{.reconnect = step.reconnect, .device_first = step.device_sends, .action = step.action,
              .params = step.params, .sent = step.expect_sent, .nothing_more = true, .states = step.states,
              .absent = step.absent};
    if (!step.event.empty()) turn.events.push_back({step.event, step.event_params, step.event_count});
    return turn;
}

class LutronDrivers : public ::testing::TestWithParam<Row> {};

TEST_P(LutronDrivers, Converse) {
    const Row& row = GetParam();
    TcpDevice device;
    const Json settings = row.settings.is_object() ? row.settings : Json::object();  // "{}" in a row is null
    RunningDriver driver(row.driver, tcp_config(device.port(), settings));
    ASSERT_NO_FATAL_FAILURE(take_connection(device, driver));
    ASSERT_NO_FATAL_FAILURE(converse(device, driver, turns_of(row.steps, turn_of)));
    std::string password = settings.value("password", kFactoryPassword);
    expect_never_shown(driver.events, password);
    for (auto& e : driver.events.of<DriverErrorEvent>())
        if (e.where != "connection") ADD_FAILURE() << e.where << ": " << e.message;
}

// The login steps, then the steps after it.
std::vector<Step> logged_in(const std::vector<Step>& login, const std::vector<Step>& then) {
    std::vector<Step> steps = login;
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

// ---- Caséta Smart Bridge PRO: login:, password:, then the GNET> prompt

const std::vector<Step> kCasetaLogin = {
    Step{{"login: "}, "", {}, "lutron\r\n"},
    Step{{"password: "}, "", {}, "quixabermot\r\n"},
    Step{{"GNET> "}, "", {}, "", {}, {}, "connected", Json::object()},
};

INSTANTIATE_TEST_SUITE_P(
    Caseta, LutronDrivers,
    ::testing::Values(
        Row{"factory_login_with_split_prompts", "lutron-caseta", {},
            {Step{{"Lutron Caseta Smart Bridge\r\n", "log", "in: "}, "", {}, "lutron\r\n"},
             Step{{"pass", "word: "}, "", {}, "quixabermot\r\n"},
             Step{{"\r\nGN", "ET> "}, "", {}, "", {}, {}, "connected", Json::object(), 1},
             Step{{}, "lightOn", {{"id", "5"}}, "#OUTPUT,5,1,100\r\n"}}},
        Row{"own_login_and_upper_case_prompts", "lutron-caseta", {{"username", "integrator"}, {"password", "Br1dge-Secret"}},
            {Step{{"LOGIN: "}, "", {}, "integrator\r\n"},
             Step{{"Password: "}, "", {}, "Br1dge-Secret\r\n"},
             Step{{"GNET> "}, "", {}, "", {}, {}, "connected", Json::object()},
             Step{{}, "lightOff", {{"id", "5"}}, "#OUTPUT,5,1,0\r\n"}}},
        Row{"nothing_before_the_login_prompt_and_no_lines_before_gnet", "lutron-caseta", {},
            {Step{{"GNET> password: ~OUTPUT,9,1,50.00\r\n"}, "", {}, ""},
             Step{{"login: "}, "", {}, "lutron\r\n"},
             Step{{"GNET> "}, "", {}, ""},
             Step{{"~OUTPUT,9,1,60.00\r\npassword: "}, "", {}, "quixabermot\r\n"},
             Step{{"~OUTPUT,9,1,70.00\r\nGNET> "}, "", {}, "", {}, {}, "connected", Json::object()},
             Step{{"~OUTPUT,2,1,75.00\r\n"}, "", {}, "", {{"light.level", "2", 75}},
                  {{"light.level", "9", nullptr}, {"light.on", "9", nullptr}}}}},
        Row{"set_level_rounds_and_clamps", "lutron-caseta", {},
            logged_in(kCasetaLogin, {Step{{}, "setLevel", {{"id", "7"}, {"level", 42.6}}, "#OUTPUT,7,1,43\r\n"},
                                     Step{{}, "setLevel", {{"id", "7"}, {"level", 150}}, "#OUTPUT,7,1,100\r\n"},
                                     Step{{}, "setLevel", {{"id", "7"}, {"level", -5}}, "#OUTPUT,7,1,0\r\n"},
                                     Step{{}, "setLevel", {{"id", "7"}}, "#OUTPUT,7,1,100\r\n"}})},
        Row{"monitor_lines_split_and_joined", "lutron-caseta", {},
            logged_in(kCasetaLogin,
                {Step{{"~OUTPUT,3,1,45.", "60\r\n~OUTPUT,4,1,0.00\r\n~OUT", "PUT,3,2,5\r\n~DEVICE,3,2,3\r\n"}, "", {}, "",
                      {{"light.level", "3", 46}, {"light.on", "3", true}, {"light.level", "4", 0}, {"light.on", "4", false}},
                      {}, "stateChanged", {{"id", "3"}, {"level", 46}}},
                 // the bridge echoes its prompt in front of the next line after a command
                 Step{{"GNET> ~OUTPUT,6,1,100.00\r\n~OUTPUT,8,1,dim\r\n"}, "", {}, "",
                      {{"light.on", "6", true}, {"light.level", "6", 100}, {"light.level", "8", 0}, {"light.on", "8", false}},
                      {}, "stateChanged", {{"id", "6"}, {"level", 100}}}})},
        Row{"reconnect_starts_the_login_over", "lutron-caseta", {},
            logged_in(kCasetaLogin, {Step{{"GNET> "}, "", {}, "", {}, {}, "", nullptr, 0, true},
                                     Step{{"~OUTPUT,2,1,10.00\r\nlogin: "}, "", {}, "lutron\r\n"},
                                     Step{{"password: "}, "", {}, "quixabermot\r\n"},
                                     Step{{"GNET> "}, "", {}, "", {}, {{"light.level", "2", nullptr}}, "connected",
                                          Json::object(), 2},
                                     Step{{"~OUTPUT,2,1,20.00\r\n"}, "", {}, "", {{"light.level", "2", 20}}}})}),
    [](const auto& info) { return info.param.name; });

// ---- HomeWorks QS / RadioRA 2: prompts matched without regard to case, no prompt awaited after the password

const std::vector<Step> kHomeworksLogin = {
    Step{{"login: "}, "", {}, "lutron\r\n"},
    Step{{"password: "}, "", {}, "quixabermot\r\n"},
};

INSTANTIATE_TEST_SUITE_P(
    Homeworks, LutronDrivers,
    ::testing::Values(
        Row{"factory_login_upper_case_and_split", "lutron-homeworks", {},
            {Step{{"QSE-CI-NWK-E\r\nLOG", "IN: "}, "", {}, "lutron\r\n"},
             Step{{"PASS", "WORD: "}, "", {}, "quixabermot\r\n"},
             Step{{}, "setLevel", {{"integrationId", "12"}, {"level", 75}}, "#OUTPUT,12,1,75,0:01\r\n"}}},
        Row{"own_login", "lutron-homeworks", {{"username", "integrator"}, {"password", "Pr0cessor-Secret"}},
            {Step{{"password: "}, "", {}, ""},  // no user name asked for yet
             Step{{"Login: "}, "", {}, "integrator\r\n"},
             Step{{"Password: "}, "", {}, "Pr0cessor-Secret\r\n"},
             Step{{}, "pressButton", {{"integrationId", "20"}, {"component", 3}}, "#DEVICE,20,3,3\r\n"}}},
        Row{"set_level_clamps_and_writes_fade_as_minutes", "lutron-homeworks", {},
            logged_in(kHomeworksLogin,
                {Step{{}, "setLevel", {{"integrationId", "4"}, {"level", 150}, {"fade", 90}}, "#OUTPUT,4,1,100,1:30\r\n"},
                 Step{{}, "setLevel", {{"integrationId", "4"}, {"level", -3}, {"fade", 0}}, "#OUTPUT,4,1,0,0:00\r\n"},
                 Step{{}, "setLevel", {{"integrationId", "4"}, {"level", 33.5}, {"fade", 5}}, "#OUTPUT,4,1,33.5,0:05\r\n"},
                 Step{{}, "setLevel", {{"integrationId", "4"}, {"level", 100}, {"fade", 3600}}, "#OUTPUT,4,1,100,60:00\r\n"}})},
        Row{"monitor_lines_split_and_joined", "lutron-homeworks", {},
            {Step{{"~OUTPUT,9,1,50.00\r\nlogin: "}, "", {}, "lutron\r\n"},
             Step{{"password: "}, "", {}, "quixabermot\r\n"},
             Step{{"~OUTPUT,12,1,75.00\r", "\n~OUTPUT,13,1,0\n~OUT", "PUT,12,1,30.50\r\nGNET> ~OUTPUT,14,1,100.00\r\n"},
                  "", {}, "", {{"level", "12", 30.5}, {"level", "13", 0}, {"level", "14", 100}}, {{"level", "9", nullptr}}},
             Step{{"~OUTPUT,15,2,50.00\r\n~DEVICE,20,3,3\r\n~OUTPUT,16,1,20\r\n"}, "", {}, "", {{"level", "16", 20}},
                  {{"level", "15", nullptr}}},
             // HomeWorks QS processors prompt with "QNET> "
             Step{{"QNET> ~OUTPUT,17,1,40.00\r\nQNET> GNET> ~OUTPUT,18,1,5\r\n"}, "", {}, "",
                  {{"level", "17", 40}, {"level", "18", 5}}}}},
        Row{"reconnect_starts_the_login_over", "lutron-homeworks", {},
            logged_in(kHomeworksLogin, {Step{{"GNET> "}, "", {}, "", {}, {}, "", nullptr, 0, true},
                                        Step{{"~OUTPUT,3,1,10.00\r\n"}, "", {}, ""},
                                        Step{{"login: "}, "", {}, "lutron\r\n"},
                                        Step{{"password: "}, "", {}, "quixabermot\r\n", {}, {{"level", "3", nullptr}}},
                                        Step{{"~OUTPUT,3,1,20.00\r\n"}, "", {}, "", {{"level", "3", 20}}}})}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::drivers_test
