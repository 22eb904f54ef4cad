// The eisy driver against a loopback controller that answers the REST requests with XML and takes
// the event subscription's WebSocket on the same port.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "tests/drivers/support/conversation.hpp"
#include "tests/drivers/support/driver_harness.hpp"

namespace vorn::drivers_test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// What the controller keeps of a request it has read. A header the driver didn't send leaves an
// empty string, so a comparison with an expected value fails instead of throwing.
struct SeenRequest {
    std::string target;
    std::string authorization;
    std::string connection;
    std::string protocol;  // asked subprotocols, for the subscription
    std::string origin;
    bool upgrade = false;
};

// One thread per connection. A subscription gets the events the test queues, in order; the test
// can also hang up on it.
class EisyController {
public:
    using Responder = std::function<std::pair<unsigned, std::string>(const std::string& target)>;

    // Port 0 lets the system pick a free port. The acceptor is already listening once it is
    // constructed, so a driver may connect as soon as the constructor returns, even before the
    // accept thread runs.
    explicit EisyController(Responder responder)
        : responder_(std::move(responder)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        accepting_ = std::thread([this] { accept_loop(); });
    }
    // Tears down in a fixed order: raise the flag, break blocked socket calls, wake waiting
    // subscriptions, wake the accept call, then join. Skipping a wake-up could leave a join
    // waiting forever.
    ~EisyController() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // Only shuts the connections down, which makes blocked reads and writes return.
            // Closing the descriptors stays with the serving threads that own the sockets.
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        changed_.notify_all();
        beast::error_code ec;
        tcp::socket knock(io_);
        // The accept call blocks and doesn't watch the flag. This throwaway connection makes it
        // return, and accept_loop then sees stopping_ and ends.
        knock.connect(acceptor_.local_endpoint(), ec);
        knock.close(ec);
        // The accept thread goes first because it alone adds to serving_. After this join the
        // vector can't grow, so the loop below may walk it without the lock.
        accepting_.join();
        for (auto& t : serving_) t.join();
    }
    unsigned short port() const { return port_; }

    // Returns a copy, so a test can walk it while serving threads go on recording requests.
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Waits up to 10 s and returns whether the condition held in the end. The predicate runs with
    // mutex_ held, so it must look only at the vector it is given: calling requests() or count()
    // from inside it would lock the same mutex twice.
    bool wait(const std::function<bool(const std::vector<SeenRequest>&)>& holds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return holds(requests_); });
    }
    std::size_t count(const std::string& target) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (auto& r : requests_) n += r.target == target;
        return n;
    }
    // Waits for at least n requests with exactly this target. It counts by itself because count()
    // takes the mutex that wait() already holds.
    bool wait_count(const std::string& target, std::size_t n) {
        return wait([&](const std::vector<SeenRequest>& all) {
            std::size_t seen = 0;
            for (auto& r : all) seen += r.target == target;
            return seen >= n;
        });
    }
    // Sends an event on the latest subscription.
    void send_event(const std::string& xml) {
        {
            std::lock_guard lock(mutex_);
            // An empty string is no event but the mark on which serve() drops the connection;
            // hang_up() relies on that.
            outgoing_.push_back(xml);
        }
        changed_.notify_all();
    }
    // Closes the latest subscription.
    void hang_up() { send_event({}); }

private:
    void accept_loop() {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(io_);
            beast::error_code ec;
            acceptor_.accept(*socket, ec);
            // The flag is checked and the descriptor recorded under one lock, as the destructor
            // sets the flag and walks fds_ under one lock. A connection is therefore either
            // recorded in time to be shut down or dropped here, never left with a thread nobody
            // wakes.
            std::lock_guard lock(mutex_);
            if (ec || stopping_) return;
            fds_.push_back(socket->native_handle());
            serving_.emplace_back([this, socket] { serve(socket); });
        }
    }

    void serve(std::shared_ptr<tcp::socket> socket) {
        // Forget the descriptor before the socket closes, so the teardown never shuts another down.
        struct Forget {
            EisyController* self;
            int fd;
            ~Forget() {
                std::lock_guard lock(self->mutex_);
                std::erase(self->fds_, fd);
            }
        } forget{this, socket->native_handle()};
        beast::flat_buffer buffer;
        beast::error_code ec;
        http::request<http::string_body> req;
        http::read(*socket, buffer, req, ec);
        if (ec) return;
        SeenRequest seen{std::string(req.target()),
                         std::string(req[http::field::authorization]),
                         std::string(req[http::field::connection]),
                         std::string(req[http::field::sec_websocket_protocol]),
                         std::string(req[http::field::origin]),
                         websocket::is_upgrade(req)};
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(seen);
        }
        changed_.notify_all();
        if (!seen.upgrade) {
            auto [status, body] = responder_(seen.target);
            http::response<http::string_body> res{static_cast<http::status>(status), 11};
            res.set(http::field::content_type, "text/xml");
            res.body() = body;
            res.keep_alive(false);
            res.prepare_payload();
            http::write(*socket, res, ec);
            socket->shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        websocket::stream<tcp::socket&> ws(*socket);
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, "ISYSUB"); }));
        // This becomes the latest subscription before its 101 goes out: once the driver has seen the
        // stream open, what the test queues is for this one and is never cleared away.
        std::size_t generation;
        {
            std::lock_guard lock(mutex_);
            generation = ++subscriptions_;
            outgoing_.clear();
        }
        changed_.notify_all();
        ws.accept(req, ec);
        if (ec) return;
        for (;;) {
            std::string message;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || generation != subscriptions_ || !outgoing_.empty(); });
                if (stopping_ || generation != subscriptions_) return;
                message = outgoing_.front();
                outgoing_.pop_front();
            }
            if (message.empty()) {
                ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
                return;
            }
            ws.text(true);
            ws.write(asio::buffer(message), ec);
            if (ec) return;
        }
    }

    Responder responder_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    // Guards the request list, the event queue, the subscription number, the descriptors and the
    // stop flag. It is mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SeenRequest> requests_;
    std::deque<std::string> outgoing_;
    std::size_t subscriptions_ = 0;
    std::vector<int> fds_;
    bool stopping_ = false;
    std::thread accepting_;
    std::vector<std::thread> serving_;
};

const std::string kSwitch = "1A 2B 3C 1";
const std::string kThermostat = "ZW002_1";
// The baseline: a switch at 255, a thermostat with setpoints in tenths, and a node whose ST is
// empty. OL is there as a property that must raise no stateChanged event.
const std::string kStatus = R"(<?xml version="1.0" encoding="UTF-8"?><nodes>
<node id="1A 2B 3C 1"><property id="ST" value="255" formatted="On" uom="100"/><property id="OL" value="255"/></node>
<node id="ZW002_1"><property id="CLISPH" value="680" uom="17"/><property id="CLISPC" value="765"/><property id="ERR" value="0"/></node>
<node id="1A 2B 3D 1"><property id="ST" value="" formatted=" "/></node>
</nodes>)";

// Builds one subscription event. Only control, action and node vary; an empty node gives the form
// of a system message.
std::string event_xml(const std::string& control, const std::string& action, const std::string& node) {
    return "<?xml version=\"1.0\"?><Event seqnum=\"7\" sid=\"uuid:1\"><control>" + control +
           "</control><action uom=\"100\" prec=\"0\">" + action + "</action><node>" + node +
           "</node><eventInfo></eventInfo><fmtAct>x</fmtAct></Event>";
}

// Polls once an hour by default, so the periodic poll stays out of tests that don't ask for it.
// Values in `settings` replace the defaults of the same name.
Json eisy_config(unsigned short port, Json settings = Json::object()) {
    Json s{{"username", "admin"}, {"password", "isy-pass-99"}, {"pollIntervalMs", 3600000}};
    s.update(settings);
    return Json{{"connection", {{"transport", "http"}, {"host", "127.0.0.1"}, {"port", port}}}, {"settings", s}};
}

std::pair<unsigned, std::string> status_reply(const std::string& target) {
    if (target == "/rest/status") return {200, kStatus};
    return {200, "<RestResponse succeeded=\"true\"><status>200</status></RestResponse>"};
}

// Counts the reports for one instance, repeats included, which shows a needless second report that
// a look at the latest value would miss.
std::size_t reports_of(const EventLog& events, const std::string& id, const std::string& key) {
    std::size_t n = 0;
    for (auto& s : events.of<DriverStateEvent>()) n += s.id == id && s.instance_key == std::optional<std::string>(key);
    return n;
}

TEST(EisyDriver, BaselineAndSubscription) {
    // Declared before the driver, so it is destroyed after it and still answers while the driver
    // shuts down.
    EisyController controller(status_reply);
    RunningDriver driver("eisy", eisy_config(controller.port()));
    expect_state(driver.events, {"node.on", kSwitch, true});
    expect_state(driver.events, {"node.level", kSwitch, 100});
    expect_state(driver.events, {"climate.heatSetpoint", kThermostat, 68});
    expect_state(driver.events, {"climate.coolSetpoint", kThermostat, 77});  // 76.5 rounds up
    expect_state(driver.events, {"node.error", kThermostat, false});
    ASSERT_TRUE(controller.wait([](auto& all) {
        for (auto& r : all)
            if (r.upgrade) return true;
        return false;
    }));
    EXPECT_TRUE(driver.events.wait_log("Event stream connected:"));
    const std::string auth = "Basic " + std::string("YWRtaW46aXN5LXBhc3MtOTk=");  // admin:isy-pass-99
    for (auto& r : controller.requests()) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ(r.authorization, auth);
        if (r.upgrade) {
            EXPECT_EQ(r.target, "/rest/subscribe");
            EXPECT_EQ(r.protocol, "ISYSUB");
            EXPECT_EQ(r.origin, "com.universal-devices.websockets.isy");
        }
    }
    EXPECT_FALSE(driver.events.last_state("node.on", std::string("1A 2B 3D 1")));  // an empty value is no value

    // 128 of 255 is 50.2 percent, reported as level 50.
    controller.send_event(event_xml("ST", "128", kSwitch));
    controller.send_event(event_xml("ST", "128", kSwitch));  // a repeat changes nothing
    controller.send_event(event_xml("ST", "0", ""));         // system messages have no node
    controller.send_event(event_xml("CLISPC", "740", kThermostat));
    controller.send_event(event_xml("ERR", "1", kThermostat));
    expect_state(driver.events, {"node.level", kSwitch, 50});
    expect_state(driver.events, {"climate.coolSetpoint", kThermostat, 74});
    expect_state(driver.events, {"node.error", kThermostat, true});
    // ERR was sent last on an ordered stream, so once it shows, the earlier events have been
    // through as well and the checks below need no wait of their own.
    EXPECT_TRUE(driver.events.wait([](auto& e) {
        return was_emitted(e, {"stateChanged", {{"address", kThermostat}, {"property", "ERR"}, {"value", 1}}});
    }));
    // The event carries ST as the raw 128 although the level state says 50, while a setpoint is
    // emitted already scaled: 740 becomes 74.
    EXPECT_TRUE(was_emitted(driver.events.events(), {"stateChanged", {{"address", kSwitch}, {"property", "ST"}, {"value", 128}}}));
    EXPECT_TRUE(was_emitted(driver.events.events(),
                            {"stateChanged", {{"address", kThermostat}, {"property", "CLISPC"}, {"value", 74}}}));
    // One report for the baseline's 100 and one for 50. The repeated 128 and the message without a
    // node add none.
    EXPECT_EQ(reports_of(driver.events, "node.level", kSwitch), 2u);
    expect_never_shown(driver.events, "isy-pass-99");
    EXPECT_TRUE(driver.events.errors().empty());
}

// The poll reads the status again; values it has seen change nothing.
TEST(EisyDriver, PollOfUnchangedStatusSetsNothing) {
    // At 100 times the speed the 5000 ms poll comes round every 50 ms. Declared first, so it
    // outlives the driver.
    FastClock fast(100);
    EisyController controller(status_reply);
    RunningDriver driver("eisy", eisy_config(controller.port(), {{"pollIntervalMs", 5000}}));
    // One read is the baseline, so four mean that the poll has read the same status again.
    ASSERT_TRUE(controller.wait_count("/rest/status", 4));
    driver.call("__no_such_action");
    EXPECT_EQ(reports_of(driver.events, "node.on", kSwitch), 1u);
    EXPECT_EQ(driver.events.emitted("stateChanged").size(), 4u);  // ST, CLISPH, CLISPC, ERR once each
}

struct CommandRow {
    std::string action;
    Json params;
    std::string target;
};

TEST(EisyDriver, CommandsProgramsAndVariables) {
    // Levels are percent scaled to 255: 50 gives 127.5, sent as 128; 180 is capped to 255, and a
    // missing level also means 255. Setpoints go out in tenths, 70.5 as 705. A missing cool
    // setpoint sends 760, not the 765 the status reported. Variables default to type 2. Slashes
    // inside a value are encoded, so an address can't lead to another path.
    const std::vector<CommandRow> rows = {
        {"nodeOn", {{"address", kSwitch}}, "/rest/nodes/1A%202B%203C%201/cmd/DON"},
        {"nodeOff", {{"address", kSwitch}}, "/rest/nodes/1A%202B%203C%201/cmd/DOF"},
        {"nodeSetLevel", {{"address", kSwitch}, {"level", 50}}, "/rest/nodes/1A%202B%203C%201/cmd/DON/128"},
        {"nodeSetLevel", {{"address", kSwitch}, {"level", 180}}, "/rest/nodes/1A%202B%203C%201/cmd/DON/255"},
        {"nodeSetLevel", {{"address", kSwitch}}, "/rest/nodes/1A%202B%203C%201/cmd/DON/255"},
        {"climateSetHeatSetpoint", {{"address", kThermostat}, {"setpoint", 70.5}}, "/rest/nodes/ZW002_1/cmd/CLISPH/705"},
        {"climateSetHeatSetpoint", {{"address", kThermostat}}, "/rest/nodes/ZW002_1/cmd/CLISPH/680"},
        {"climateSetCoolSetpoint", {{"address", kThermostat}}, "/rest/nodes/ZW002_1/cmd/CLISPC/760"},
        {"sendRawCommand", {{"address", kSwitch}, {"control", "DFON"}}, "/rest/nodes/1A%202B%203C%201/cmd/DFON"},
        {"sendRawCommand", {{"address", "../../programs/1"}, {"control", "BEEP"}, {"value", "a/b"}},
         "/rest/nodes/..%2F..%2Fprograms%2F1/cmd/BEEP/a%2Fb"},
        {"runProgram", {{"programId", "0012"}}, "/rest/programs/0012/run"},
        {"runProgram", {{"programId", "0012"}, {"clause", "runElse"}}, "/rest/programs/0012/runElse"},
        {"enableProgram", {{"programId", "0012"}}, "/rest/programs/0012/enable"},
        {"disableProgram", {{"programId", "0012"}}, "/rest/programs/0012/disable"},
        {"setVariable", {{"varId", 5}, {"value", 10}}, "/rest/vars/set/2/5/10"},
        {"setVariable", {{"varType", 1}, {"varId", 3}, {"value", -2}}, "/rest/vars/set/1/3/-2"},
    };
    EisyController controller(status_reply);
    RunningDriver driver("eisy", eisy_config(controller.port()));
    ASSERT_TRUE(controller.wait_count("/rest/status", 1));
    for (auto& row : rows) {
        SCOPED_TRACE(row.action + " " + row.params.dump());
        // Two rows expect the same DON/255 target. Without the earlier count, the second would
        // pass on the request of the first.
        auto before = controller.count(row.target);
        ASSERT_TRUE(driver.call(row.action, row.params).ok);
        ASSERT_TRUE(controller.wait_count(row.target, before + 1)) << "not sent";
    }
    // The prefix test limits this to node commands, which must ask for the connection to be
    // closed.
    for (auto& r : controller.requests())
        if (r.target.rfind("/rest/nodes/", 0) == 0) EXPECT_EQ(r.connection, "close") << r.target;
    // Nothing is sent without an address, or for a level that is no number.
    auto sent = controller.requests().size();
    // These calls still return ok: a rejected parameter shows up only in the log. The program id
    // ".." is refused outright, because it holds nothing to encode and would stay a parent step in
    // the path.
    ASSERT_TRUE(driver.call("nodeOn").ok);
    ASSERT_TRUE(driver.call("nodeSetLevel", {{"address", kSwitch}, {"level", "bright"}}).ok);
    ASSERT_TRUE(driver.call("runProgram", {{"programId", ".."}}).ok);
    EXPECT_TRUE(driver.events.wait_log("Command failed (undefined DON): address is required"));
    EXPECT_TRUE(driver.events.wait_log("Command failed (1A 2B 3C 1 DON): level must be a number"));
    EXPECT_TRUE(driver.events.wait_log("Program command failed (.. run): programId is required"));
    // Compared only after the three log lines arrived, so the driver has dealt with the bad calls
    // by then.
    EXPECT_EQ(controller.requests().size(), sent);
    EXPECT_TRUE(driver.events.errors().empty());
}

TEST(EisyDriver, RefusedRequestsAreLogged) {
    // Refuses plain requests only; the controller accepts a WebSocket upgrade without asking the
    // responder.
    EisyController controller([](const std::string&) { return std::pair<unsigned, std::string>{401, "Unauthorized"}; });
    RunningDriver driver("eisy", eisy_config(controller.port()));
    EXPECT_TRUE(driver.events.wait_log("initial status fetch failed: HTTP 401"));
    ASSERT_TRUE(driver.call("nodeOn", {{"address", kSwitch}}).ok);
    ASSERT_TRUE(driver.call("setVariable", {{"varId", 5}, {"value", 1}}).ok);
    ASSERT_TRUE(driver.call("discoverNodes").ok);
    EXPECT_TRUE(driver.events.wait_log("Command failed (1A 2B 3C 1 DON): HTTP 401"));
    EXPECT_TRUE(driver.events.wait_log("setVariable failed (2/5): HTTP 401"));
    EXPECT_TRUE(driver.events.wait_log("node discovery failed: HTTP 401"));
    // A failed discovery must leave the state unset, not report an empty list that would look like
    // a controller without nodes.
    EXPECT_FALSE(driver.events.last_state("discovery.nodes"));
    expect_never_shown(driver.events, "isy-pass-99");
}

TEST(EisyDriver, DiscoveryListsNodesButNotScenes) {
    EisyController controller([](const std::string& target) -> std::pair<unsigned, std::string> {
        // The status request gets an empty document, so the only nodes the driver can learn about
        // come from the discovery.
        if (target != "/rest/nodes") return {200, "<nodes/>"};
        return {200, R"(<nodes><root>ISY</root><folder flag="12"><address>1234</address><name>Upstairs</name></folder>
<node flag="128"><address>1A 2B 3C 1</address><name>Kitchen &amp; Hall</name><type>1.32.65.0</type></node>
<node flag="128"><address>ZW002_1</address><name></name></node>
<group flag="132"><address>00:21:b9:02:1b:c0</address><name>All lights</name></group></nodes>)"};
    });
    RunningDriver driver("eisy", eisy_config(controller.port()));
    ASSERT_TRUE(driver.call("discoverNodes").ok);
    // The folder and the group are left out, the entity in the first name is decoded, and the node
    // with an empty name is listed under its address.
    expect_state(driver.events,
                 {"discovery.nodes", std::nullopt,
                  Json(R"([{"address":"1A 2B 3C 1","name":"Kitchen & Hall"},{"address":"ZW002_1","name":"ZW002_1"}])")});
    EXPECT_TRUE(driver.events.wait([](auto& e) { return was_emitted(e, {"nodesDiscovered", {{"count", 2}}}); }));
}

// A closed subscription is opened again after 5 s; one that stays silent for over 180 s is replaced.
TEST(EisyDriver, SubscriptionIsReopened) {
    // 180 s of silence is 1.8 s here: long enough that a loaded machine hangs up the first stream
    // before the driver gives up on it itself.
    FastClock fast(100);
    EisyController controller(status_reply);
    RunningDriver driver("eisy", eisy_config(controller.port()));
    // Builds a predicate for at least n upgrade requests. It captures n by value because it is
    // used after this call has returned.
    auto subscriptions = [](std::size_t n) {
        return [n](const std::vector<SeenRequest>& all) {
            std::size_t seen = 0;
            for (auto& r : all) seen += r.upgrade;
            return seen >= n;
        };
    };
    ASSERT_TRUE(controller.wait(subscriptions(1)));
    ASSERT_TRUE(driver.events.wait_log("Event stream connected:"));
    controller.hang_up();
    ASSERT_TRUE(driver.events.wait_log("Event stream disconnected, reconnecting in 5000ms"));
    ASSERT_TRUE(controller.wait(subscriptions(2)));
    // Nothing hangs up the second stream, so a third can come only from the driver's own silence
    // limit, which at this speed falls well within the 10 s wait.
    ASSERT_TRUE(controller.wait(subscriptions(3)));  // the new one stays silent
    EXPECT_TRUE(driver.events.has_log("No subscription activity in over 180s - reopening event stream"));
    EXPECT_TRUE(driver.events.errors().empty());
}

}  // namespace
}  // namespace vorn::drivers_test
