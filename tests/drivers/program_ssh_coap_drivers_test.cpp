// Drivers that run local programs, a command over SSH, or talk CoAP: presence and speedtest against
// fake "ping" and "speedtest" programs put first on the search path, ssh-cli against a real sshd,
// ikea-tradfri against libcoap's server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <regex>

#include "runtime/ssh/ssh_known_hosts.hpp"
#include "tests/drivers/support/conversation.hpp"
#include "tests/drivers/support/driver_harness.hpp"
#include "tests/fixtures/ssh/sshd_peer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::drivers_test {
namespace {

namespace fs = std::filesystem;

// Only a transport is given and no host, because the presence and speedtest tests reach their
// programs through PATH and not over a connection. What matters to each test goes in `settings`.
Json no_connection(Json settings) {
    return Json{{"connection", {{"transport", "http"}}}, {"settings", std::move(settings)}};
}

// A file that does not exist gives an empty list and not an error. The tests lean on this: a
// program that never ran has no ".runs" file, so its list of runs is empty.
std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A folder of fake programs put first on PATH (and on the allowed list) while it lives. Each
// program appends its arguments, one run a line, to "<name>.runs" in the folder.
class FakePrograms {
public:
    // The old PATH is copied into a string before setenv replaces it, since the pointer from
    // getenv need not stay valid after that. An unset PATH is held as an empty string.
    FakePrograms() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
        // PATH and this list belong to the whole process, so two of these objects must not live at
        // the same time. A test that wants another list sets it after this constructor has run.
        set_allowed_programs({"ping", "speedtest"});
    }
    // The body runs before the members are destroyed, so PATH stops naming the folder before the
    // folder goes. Tests declare their driver after this object, which makes the driver end first,
    // while its programs still exist.
    ~FakePrograms() {
        ::setenv("PATH", old_path_.c_str(), 1);
        set_allowed_programs({});
    }
    // `body` runs after the arguments are recorded; $DIR is the folder.
    void add(const std::string& name, const std::string& body) {
        // `$*` joins the arguments with spaces, so one run is one line, such as "-c 1 -W 2
        // phone.lan". The body comes last, so its exit status is the program's own. The stream is
        // a temporary that closes at the end of the statement; a script still open for writing
        // could not be executed.
        auto path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\nDIR='" << dir_.path().string() << "'\necho \"$*\" >> \"$DIR/" << name
                            << ".runs\"\n"
                            << body << "\n";
        // A new file has no execute permission, and without it the script could not be started by
        // name from PATH.
        fs::permissions(path, fs::perms::owner_all);
    }
    // Reads the file afresh on each call, so a test can poll it while a driver keeps running the
    // program.
    std::vector<std::string> runs(const std::string& name) const { return lines_of(dir_ / (name + ".runs")); }
    fs::path operator/(const std::string& name) const { return dir_ / name; }

private:
    test::TempDir dir_{"vorn-fake-programs-"};
    std::string old_path_;
};

// ---- presence

// ping answers while the file "home" exists in the folder.
class PresenceDriver : public ::testing::Test {
protected:
    // The test's exit status becomes that of ping: 0 while "home" exists, 1 once it is gone.
    void SetUp() override { programs.add("ping", "[ -e \"$DIR/home\" ]"); }
    // Can be called at any time while the driver runs, as the script looks for the file on each
    // run. Removing a file that is not there is no error.
    void set_home(bool home) {
        if (home) std::ofstream(programs / "home") << "";
        else fs::remove(programs / "home");
    }
    FakePrograms programs;
};

// Checks every 5 ms on the fast clock: the first reports, repeats of a result report nothing.
TEST_F(PresenceDriver, ReportsOnlyChanges) {
    // The file has to be there before the driver starts; otherwise the first check could find
    // nobody home and report false.
    set_home(true);
    FastClock fast(1000);
    RunningDriver driver("presence", no_connection({{"host", "phone.lan"}, {"intervalSeconds", 5}}));
    // Waits for a number of recorded runs and not for a length of time, so a slow machine only
    // makes the test slower. A run is recorded before its result is known.
    auto runs_reach = [&](std::size_t n) { return test::eventually([&] { return programs.runs("ping").size() >= n; }); };
    expect_state(driver.events, {"presence.home", std::nullopt, true});
    // By the fourth run, earlier ones have repeated the first result, which gives a driver that
    // wrongly reports repeats the chance to do so before the events are counted.
    ASSERT_TRUE(runs_reach(4));
    set_home(false);
    expect_state(driver.events, {"presence.home", std::nullopt, false});
    // The target is worked out from the runs so far: with 10 recorded, it waits for 13. The same
    // wait follows the return home below.
    ASSERT_TRUE(runs_reach(programs.runs("ping").size() + 3));
    set_home(true);
    expect_state(driver.events, {"presence.home", std::nullopt, true});
    ASSERT_TRUE(runs_reach(programs.runs("ping").size() + 3));
    // The reply is of no interest. The call makes the driver answer once more before its events
    // are counted.
    driver.call("__no_such_action");

    // The first report counts as an arrival and the return as another, with one departure between
    // them. Any event for a repeated result would raise one of these counts.
    EXPECT_EQ(driver.events.emitted("arrived").size(), 2u);
    EXPECT_EQ(driver.events.emitted("departed").size(), 1u);
    EXPECT_EQ(programs.runs("ping")[0], "-c 1 -W 2 phone.lan");
    EXPECT_TRUE(driver.events.errors().empty());
}

// A host that would reach ping as an option or as several words is refused; no host, no ping.
TEST_F(PresenceDriver, HostsThatAreNoAddressNeverReachPing) {
    // The fake ping is shared by all the hosts in the list, so the single check after the loop
    // covers every one of them. The empty string stands for a host that was not filled in.
    for (const char* host : {"-f", "--help", "a b", "a;reboot", "", "$(id)"}) {
        SCOPED_TRACE(host);
        RunningDriver driver("presence", no_connection({{"host", host}}));
        // The action itself succeeds even when the host is refused, so the proof is in what is
        // missing: no state, no error and, after the loop, no run.
        ASSERT_TRUE(driver.call("checkNow").ok);
        EXPECT_FALSE(driver.events.last_state("presence.home"));
        EXPECT_TRUE(driver.events.errors().empty());
    }
    EXPECT_TRUE(programs.runs("ping").empty());
}

// A ping that can't be run says nothing about the host: no "departed".
TEST_F(PresenceDriver, PingThatCannotRunIsNoDeparture) {
    // Replaces the list set by the fixture. The fake ping is still on PATH but no longer allowed,
    // and this must be in place before the driver starts.
    set_allowed_programs({"speedtest"});
    RunningDriver driver("presence", no_connection({{"host", "10.0.0.9"}}));
    ASSERT_TRUE(driver.call("checkNow").ok);
    // Waiting for this line first gives the two checks below their meaning: by then the attempt
    // was made and has failed, so a missing state is not just a late one.
    EXPECT_TRUE(driver.events.wait_log("Cannot run ping"));
    EXPECT_FALSE(driver.events.last_state("presence.home"));
    EXPECT_TRUE(driver.events.emitted("departed").empty());
}

// ---- speedtest

struct SpeedRow {
    std::string name;
    std::string program;  // the fake speedtest's body; empty: no speedtest at all
    // Left empty for a run that must fail; the test then checks that no speed and no time of the
    // last run were set.
    std::vector<ExpectedState> states;
    std::vector<ExpectedEvent> events;
    // Text to wait for in the driver's log; empty when the row expects none.
    std::string log;
};

TEST(SpeedtestDriver, RunsTheProgramAndReadsItsResult) {
    // Bandwidth is in bytes per second. The upload of 1234567 times 8 is 9876536 bits per second,
    // so the event carries 9.876536 and the state 9.88. The latency of 12.345 becomes 12.3 in the
    // state.
    const std::string result =
        R"({"ping":{"latency":12.345},"download":{"bandwidth":12500000},"upload":{"bandwidth":1234567}})";
    const std::vector<SpeedRow> rows = {
        {"12.5 MB/s is 100 Mbit/s; states rounded, the event unrounded",
         "echo '" + result + "'",
         {{"speed.downloadMbps", std::nullopt, 100}, {"speed.uploadMbps", std::nullopt, 9.88}, {"speed.pingMs", std::nullopt, 12.3}},
         {{"testComplete", {{"downloadMbps", 100.0}, {"uploadMbps", 9.876536}, {"pingMs", 12.345}}}},
         ""},
        {"a result without the upload is a failure, never a speed of 0",
         R"(echo '{"ping":{"latency":5},"download":{"bandwidth":100}}')",
         {},
         {},
         "Speed test failed: the program's result has no upload.bandwidth"},
        {"output that is no JSON", "echo 'Retrieving speedtest.net configuration...'", {}, {},
         "Speed test failed: the program's output is not JSON"},
        {"a failing program", "echo 'Cannot open socket' >&2; exit 2", {}, {}, "Speed test failed: Command failed"},
        {"no program installed", "", {}, {}, "Speed test failed: the speedtest command-line program was not found"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Made anew for each row, so the runs counted at the end belong to this row alone and no
        // program is left over from the row before.
        FakePrograms programs;
        if (!row.program.empty()) programs.add("speedtest", row.program);
        RunningDriver driver("speedtest", no_connection(Json::object()));
        // The call is answered with ok in the failing rows too; a failed test shows in the log and
        // not in the reply.
        ASSERT_TRUE(driver.call("runTest").ok);
        for (auto& s : row.states) expect_state(driver.events, s);
        for (auto& e : row.events)
            EXPECT_TRUE(driver.events.wait([&](const auto& events) { return was_emitted(events, e); }))
                << e.id << " " << (driver.events.emitted(e.id).empty() ? "" : driver.events.emitted(e.id)[0].params->dump());
        if (!row.log.empty()) {
            EXPECT_TRUE(driver.events.wait_log(row.log)) << row.log;
        }
        // Comes after the wait for the log line, so the failure has already been handled when the
        // states are found missing.
        if (row.states.empty()) {
            EXPECT_FALSE(driver.events.last_state("speed.downloadMbps"));
            EXPECT_FALSE(driver.events.last_state("speed.lastRunAt"));
        } else {
            auto at = driver.events.last_state("speed.lastRunAt");
            ASSERT_TRUE(at && at->is_string());
            // The time differs on each run, so only its form is checked: UTC with milliseconds,
            // such as 2026-01-02T03:04:05.678Z.
            EXPECT_TRUE(std::regex_match(at->get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
        }
        if (!row.program.empty()) {
            // Comparing the whole list checks two things at once: the exact arguments, and that
            // one action runs the program once, with no second try after a failure.
            EXPECT_EQ(programs.runs("speedtest"), std::vector<std::string>{"--accept-license --accept-gdpr -f json"});
        }
        EXPECT_TRUE(driver.events.errors().empty());
    }
}

// ---- ssh-cli

class SshCliDriver : public ::testing::Test {
protected:
    // A skip returns from here at once and leaves both pointers empty. The keys come before the
    // daemon, which is given the same folder and the name of a host key. The known hosts go to a
    // file in that folder, so the test does not depend on hosts remembered elsewhere.
    void SetUp() override {
        if (!test::SshdPeer::prepare_user()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
        keys_ = std::make_unique<test::SshKeys>(folder_.path());
        sshd_ = std::make_unique<test::SshdPeer>(folder_.path(), "host_key");
        set_ssh_known_hosts_path(folder_ / "known_hosts");
    }
    // Ends the daemon while its folder still exists. After a skip the pointer is empty and the
    // reset does nothing.
    void TearDown() override { sshd_.reset(); }
    // Needs the running daemon, since the port is asked from it and is not fixed.
    Json config(Json settings) const {
        return Json{{"connection", {{"transport", "http"}, {"host", "127.0.0.1"}, {"port", sshd_->port()}}},
                    {"settings", std::move(settings)}};
    }

    test::TempDir folder_{"vorn-ssh-cli-"};
    std::unique_ptr<test::SshKeys> keys_;
    std::unique_ptr<test::SshdPeer> sshd_;
};

struct SshRow {
    std::string name;
    std::string command;
    bool key = false;        // sign in with the encrypted key "locked" instead of the password
    std::string password = test::kSshPassword;
    std::vector<ExpectedState> states;
    std::vector<ExpectedEvent> events;
    std::string log;
};

TEST_F(SshCliDriver, RunsOneCommandPerAction) {
    std::string long_output;
    // Builds what `seq 1 3000` prints, 13893 characters. The last 4000 are 800 lines of five
    // characters each, newline included, so the tail starts exactly at 2201 and ends with 3000.
    for (int i = 1; i <= 3000; ++i) long_output += std::to_string(i) + "\n";
    const std::string tail = long_output.substr(long_output.size() - 4000);
    // A command that ran and ended with code 3 is a completed command, with its event and no
    // failure in the log. The last two rows never get as far as running one: their reason goes to
    // `lastError`, the same state that otherwise holds the command's error output.
    const std::vector<SshRow> rows = {
        {"outputs, exit code and event",
         "echo hello; echo warn >&2; exit 3",
         false,
         test::kSshPassword,
         {{"lastCommand", std::nullopt, "echo hello; echo warn >&2; exit 3"},
          {"lastExitCode", std::nullopt, 3},
          {"lastOutput", std::nullopt, "hello\n"},
          {"lastError", std::nullopt, "warn\n"}},
         {{"commandCompleted", {{"command", "echo hello; echo warn >&2; exit 3"}, {"code", 3}}}},
         ""},
        {"only the last 4000 characters of a long output", "seq 1 3000", false, test::kSshPassword,
         {{"lastOutput", std::nullopt, tail}, {"lastExitCode", std::nullopt, 0}}, {}, ""},
        {"a private key with its passphrase", "echo by-key", true, "",
         {{"lastOutput", std::nullopt, "by-key\n"}}, {{"commandCompleted", {{"command", "echo by-key"}, {"code", 0}}}}, ""},
        {"a wrong password fails, without showing it", "true", false, "wrong horse 43",
         {{"lastError", std::nullopt, "All configured authentication methods failed"}}, {},
         "runCommand failed: All configured authentication methods failed"},
        {"no command", "  ", false, test::kSshPassword, {{"lastError", std::nullopt, "no command given"}}, {},
         "runCommand failed: no command given"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json settings{{"username", test::kSshUser}};
        if (row.key) {
            // The password set beside the key is a wrong one, so the row can pass only if the key
            // and its passphrase did the signing in.
            settings["privateKey"] = keys_->private_key("locked");
            settings["passphrase"] = "secret";
            settings["password"] = "not used";
        } else {
            settings["password"] = row.password;
        }
        RunningDriver driver("ssh-cli", config(settings));
        ASSERT_TRUE(driver.call("runCommand", {{"command", row.command}}).ok);
        for (auto& s : row.states) expect_state(driver.events, s);
        for (auto& e : row.events)
            EXPECT_TRUE(driver.events.wait([&](const auto& events) { return was_emitted(events, e); })) << e.id;
        if (!row.log.empty()) {
            EXPECT_TRUE(driver.events.wait_log(row.log)) << row.log;
        }
        // Prints where each error came from; the check further down would only say that there were
        // some.
        for (auto& e : driver.events.errors()) ADD_FAILURE() << e.where << ": " << e.message;
        expect_never_shown(driver.events, row.password);
        expect_never_shown(driver.events, "secret");
        // Looks for 40 characters from inside the key and not for the whole text, so output that
        // shows just that part of the key is caught as well.
        if (row.key) expect_never_shown(driver.events, keys_->private_key("locked").substr(40, 40));
        EXPECT_TRUE(driver.events.errors().empty());
    }
}

// No sshd on the port: the failure is reported, within the connection time limit.
TEST(SshCliDriverOffline, RefusedConnectionIsReported) {
    boost::asio::io_context io;
    unsigned short port;
    {
        // Port 0 lets the system choose a free port. The inner scope closes the listener again, so
        // the number is known but nobody answers on it and a connection is refused.
        tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    RunningDriver driver("ssh-cli", Json{{"connection", {{"transport", "http"}, {"host", "127.0.0.1"}, {"port", port}}},
                                         {"settings", {{"username", "x"}, {"password", "pw-123456"}, {"timeoutMs", 3000}}}});
    ASSERT_TRUE(driver.call("runCommand", {{"command", "true"}}).ok);
    EXPECT_TRUE(driver.events.wait_log("runCommand failed: "));
    driver.call("__no_such_action");  // answered once the failure is handled
    EXPECT_TRUE(driver.events.last_state("lastError").has_value());
    // No command ran, so there is no exit code to show; a 0 here would look like success.
    EXPECT_FALSE(driver.events.last_state("lastExitCode"));
    expect_never_shown(driver.events, "pw-123456");
}

// ---- ikea-tradfri

// libcoap's server on the gateway's own port, 5684 (DTLS), of a loopback address of this process's
// own, with dynamic resources: a PUT makes or replaces a resource and notifies its observers.
class GatewayPeer {
public:
    static constexpr const char* kServer = "/usr/bin/coap-server-openssl";
    static constexpr const char* kClient = "/usr/bin/coap-client-openssl";
    // Both programs are needed: the server plays the gateway and the client puts resources on it.
    static bool available() { return ::access(kServer, X_OK) == 0 && ::access(kClient, X_OK) == 0; }

    // The address is chosen before the fork because the child only uses it. The server takes plain
    // CoAP on 5683 and DTLS on the next port, 5684, and `-d 10` lets PUT requests create up to ten
    // resources. If the server cannot be started, the child leaves through `_exit`, which skips
    // the exit handlers and buffers it shares with the test process.
    explicit GatewayPeer(std::string key) : key_(std::move(key)) {
        address_ = free_address();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(kServer, kServer, "-A", address_.c_str(), "-p", "5683", "-k", key_.c_str(), "-h", "", "-v", "0",
                    "-d", "10", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The child needs time to open its ports. Without this wait the first PUT could be sent
        // before anyone listens.
        wait_until_bound();
    }
    // The check matters when the fork failed: `pid_` is then -1, and kill would signal every
    // process it may reach. Waiting for the child keeps it from staying behind as a zombie and
    // makes sure its ports are free again.
    ~GatewayPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }
    // Makes or replaces a resource, as the gateway's own state would be.
    bool put(const std::string& path, const std::string& payload) const {
        // The payload stands in single quotes so that the double quotes of its JSON survive the
        // shell; neither it nor the path may hold a single quote. `-B 5` ends the client after
        // five seconds.
        std::string command = std::string(kClient) + " -m put -B 5 -k " + key_ + " -u test -e '" + payload +
                              "' coaps://" + address_ + path + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

private:
    // 127.x.y.z from the process id, with 5683 and 5684 free on it.
    static std::string free_address() {
        auto pid = static_cast<unsigned>(::getpid());
        for (unsigned last = 2; last < 250; ++last) {
            std::string address = "127." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF) + "." +
                                  std::to_string(last);
            asio::io_context io;
            boost::system::error_code a, b;
            asio::ip::udp::socket one(io), two(io);
            one.open(asio::ip::udp::v4());
            two.open(asio::ip::udp::v4());
            // Binding with an error code turns a port in use into a failed try instead of an
            // exception. Both sockets close on return, which leaves the ports free for the server.
            one.bind({asio::ip::make_address(address), 5683}, a);
            two.bind({asio::ip::make_address(address), 5684}, b);
            if (!a && !b) return address;
        }
        return "127.0.0.1";
    }
    void wait_until_bound() {
        auto bytes = asio::ip::make_address_v4(address_).to_bytes();
        char wanted[32];
        std::snprintf(wanted, sizeof wanted, "%02X%02X%02X%02X:%04X", bytes[3], bytes[2], bytes[1], bytes[0], 5684u);
        test::eventually([&] {
            std::ifstream table("/proc/net/udp");
            for (std::string line; std::getline(table, line);)
                if (line.find(wanted) != std::string::npos) return true;
            return false;
        }, 10s);
    }
    std::string key_;
    std::string address_;
    pid_t pid_ = -1;
};

Json gateway_config(const std::string& address, Json settings) {
    return Json{{"connection", {{"transport", "http"}, {"host", address}}}, {"settings", std::move(settings)}};
}

// The light's state is observed; each command's PUT replaces it on the gateway, and the
// notification that follows brings it back.
TEST(IkeaTradfriDriver, CommandsReachTheGatewayAndComeBackObserved) {
    if (!GatewayPeer::available()) GTEST_SKIP() << "libcoap's coap-server-openssl is not installed";
    GatewayPeer gateway("gw-psk-5150");
    // The light has to exist before the driver starts to observe it. The 1 comes back as on, and
    // 254 is the full scale, so it comes back as 100.
    ASSERT_TRUE(gateway.put("/15001/65537", R"({"3311":[{"5850":1,"5851":254}]})"));
    RunningDriver driver("ikea-tradfri", gateway_config(gateway.address(), {{"identity", "vorn-1"}, {"psk", "gw-psk-5150"},
                                                                            {"deviceId", "65537"}}));
    expect_state(driver.events, {"device.on", std::nullopt, true});
    expect_state(driver.events, {"device.brightness", std::nullopt, 100});

    // Each step waits for its result to come back before the next command goes out, so a state
    // seen later cannot be left from an earlier command.
    ASSERT_TRUE(driver.call("turnOff").ok);
    expect_state(driver.events, {"device.on", std::nullopt, false});
    ASSERT_TRUE(driver.events.wait([](auto& e) { return was_emitted(e, {"stateChanged", {{"on", false}}}); }));

    ASSERT_TRUE(driver.call("setBrightness", {{"value", 50}}).ok);  // 127 of 254
    // The light was turned off just before, so this shows that setting a brightness also turns it
    // on.
    expect_state(driver.events, {"device.on", std::nullopt, true});
    expect_state(driver.events, {"device.brightness", std::nullopt, 50});
    ASSERT_TRUE(driver.call("setBrightness", {{"value", 400}}).ok);  // held to 100
    expect_state(driver.events, {"device.brightness", std::nullopt, 100});
    ASSERT_TRUE(driver.events.wait([](auto& e) { return was_emitted(e, {"stateChanged", {{"on", true}, {"brightness", 100}}}); }));
    ASSERT_TRUE(driver.call("turnOn").ok);
    ASSERT_TRUE(driver.events.wait([](auto& e) { return was_emitted(e, {"stateChanged", {{"on", true}}}); }));
    expect_never_shown(driver.events, "gw-psk-5150");
    for (auto& e : driver.events.errors()) ADD_FAILURE() << e.where << ": " << e.message;
}

// The first row lacks both identity and key, the second has an identity but no key. Neither has a
// security code, so `authenticate` must stop as well and say what is missing. No gateway is
// started: the refusals have to come from the driver itself.
TEST(IkeaTradfriDriver, WithoutCredentialsNothingIsSent) {
    const std::vector<std::pair<Json, std::string>> rows = {
        {{{"deviceId", "65537"}},
         "Not authenticated yet - run the Authenticate action first, then save identity/psk into settings"},
        {{{"identity", "vorn-1"}}, "Not authenticated yet"},
    };
    for (auto& [settings, log] : rows) {
        RunningDriver driver("ikea-tradfri", gateway_config("127.0.0.1", settings));
        EXPECT_TRUE(driver.events.wait_log(log)) << log;
        ASSERT_TRUE(driver.call("authenticate").ok);
        EXPECT_TRUE(driver.events.wait_log("Set the securityCode setting first (printed on the gateway's underside)"));
        ASSERT_TRUE(driver.call("turnOn").ok);
        EXPECT_TRUE(driver.events.wait_log("Command failed: "));
        // All three refusals are told in the log and none is raised as an error of the driver.
        EXPECT_TRUE(driver.events.errors().empty());
    }
}

}  // namespace
}  // namespace vorn::drivers_test
