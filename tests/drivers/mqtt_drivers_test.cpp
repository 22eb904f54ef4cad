// MQTT client drivers. mqtt-plug, zigbee2mqtt and frigate run against a real mosquitto broker, with
// the test playing the device through the broker with its own small client; a broker played by the
// test (TcpDevice) sends what no real broker would: split and joined packets, a refused CONNECT,
// malformed and oversized packets. irobot-roomba runs against the robot's broker played over TLS.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>

#include "tests/drivers/support/conversation.hpp"
#include "tests/drivers/support/mosquitto_broker.hpp"
#include "tests/drivers/support/mqtt_packets.hpp"
#include "tests/drivers/support/mqtt_peer.hpp"
#include "tests/runtime/tls_socket/tls_device.hpp"
#include "tests/support/eventually.hpp"

namespace vorn::drivers_test {
namespace {

using namespace std::string_literals;

void expect_no_errors(const EventLog& events) {
    for (auto& e : events.errors()) ADD_FAILURE() << e.where << ": " << e.message;
}

void expect_events(EventLog& events, const std::vector<ExpectedEvent>& expected) {
    for (auto& e : expected) {
        EXPECT_TRUE(events.wait([&](const auto& all) { return was_emitted(all, e); }))
            << "event " << e.id << " " << e.params.dump() << " emitted " << events.emitted(e.id).size() << " times";
    }
}

// ---- against mosquitto

// One step: the device publishes, or the driver is told to act and must publish.
struct BrokerStep {
    std::string topic{};  // the device publishes `payload` here (retained: whenever the driver subscribes)
    std::string payload{};
    bool retain = false;
    std::string action{};
    Json params = Json::object();
    std::string expect_topic{};  // where the action must publish, and what
    std::string expect_payload{};
    std::vector<ExpectedState> states{};
    std::vector<ExpectedEvent> events{};
    std::string log{};
};

struct BrokerRow {
    std::string name;
    std::string driver;
    Json settings;
    std::string subscribed_log;      // the log line of the driver's CONNACK
    std::vector<std::string> watch;  // what the device side subscribes before the driver starts
    std::vector<BrokerStep> steps;
};

void PrintTo(const BrokerRow& row, std::ostream* os) { *os << row.name; }

class MqttDriversOnMosquitto : public ::testing::TestWithParam<BrokerRow> {};

// The first message on each subscribed topic is retained, so it reaches the driver whenever its
// SUBSCRIBE lands; once the driver has read it, the later messages find the subscription in place.
TEST_P(MqttDriversOnMosquitto, Converse) {
    const BrokerRow& row = GetParam();
    MosquittoBroker broker;
    MqttPeer device(broker.port(), "vorn-test-device");
    for (auto& topic : row.watch) device.subscribe(topic);
    FastClock fast(1000);  // a ping every 20 ms, answered by the broker throughout
    RunningDriver driver(row.driver, tcp_config(broker.port(), row.settings));
    ASSERT_TRUE(driver.events.wait_log(row.subscribed_log)) << "no CONNACK";
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const BrokerStep& step = row.steps[i];
        if (!step.topic.empty()) device.publish(step.topic, step.payload, step.retain);
        if (!step.action.empty()) {
            ASSERT_TRUE(driver.call(step.action, step.params).ok);
            EXPECT_EQ(device.next_message(step.expect_topic).value_or("(nothing)"), step.expect_payload) << step.action;
        }
        for (auto& s : step.states) expect_state(driver.events, s);
        expect_events(driver.events, step.events);
        if (!step.log.empty()) EXPECT_TRUE(driver.events.wait_log(step.log)) << "no log line with: " << step.log;
    }
    // Pings went on all along and the broker answered them on the same connection.
    auto before = driver.activity();
    ASSERT_TRUE(driver.wait_timers_fired(before, 3));
    EXPECT_TRUE(driver.wait_activity([&](const DriverActivity& a) { return a.bytes_received >= before.bytes_received + 4; }));
    EXPECT_TRUE(driver.events.emitted("disconnected").empty());
    expect_no_errors(driver.events);
}

const Json kLampState = {{"state", "ON"}, {"brightness", 77}, {"linkquality", 90}};
const Json kFrigateEvent = {{"type", "new"}, {"after", {{"camera", "drive"}, {"label", "person"}, {"score", 0.82}}}};

INSTANTIATE_TEST_SUITE_P(
    Catalogue, MqttDriversOnMosquitto,
    ::testing::Values(
        // "on" twice in a row changes nothing the second time; the value is read without case or
        // white space.
        BrokerRow{"mqtt_plug_state_and_commands", "mqtt-plug", {{"baseTopic", "garage/plug"}},
                  "MQTT connected, subscribing to garage/plug/state", {"garage/plug/set"},
                  {BrokerStep{.topic = "garage/plug/state", .payload = " on\n", .retain = true,
                              .states = {{"plug.on", {}, true}},
                              .events = {{"connected", Json::object(), 1}, {"stateChanged", {{"on", true}}, 1}}},
                   BrokerStep{.topic = "garage/plug/state", .payload = "ON"},
                   BrokerStep{.topic = "garage/plug/state", .payload = "off",
                              .states = {{"plug.on", {}, false}},
                              .events = {{"stateChanged", {{"on", false}}, 2}}},
                   BrokerStep{.action = "turnOn", .expect_topic = "garage/plug/set", .expect_payload = "ON"},
                   BrokerStep{.action = "turnOff", .expect_topic = "garage/plug/set", .expect_payload = "OFF"}}},
        BrokerRow{"zigbee2mqtt_state_and_commands", "zigbee2mqtt", {{"friendlyName", "hall_lamp"}},
                  "MQTT connected, subscribing to zigbee2mqtt/hall_lamp", {"zigbee2mqtt/hall_lamp/set"},
                  {BrokerStep{.topic = "zigbee2mqtt/hall_lamp", .payload = kLampState.dump(), .retain = true,
                              .states = {{"device.on", {}, true}, {"device.brightness", {}, 77}},
                              .events = {{"connected", Json::object(), 1}, {"stateChanged", {{"payload", kLampState}}, 1}}},
                   BrokerStep{.topic = "zigbee2mqtt/hall_lamp", .payload = "hello",
                              .log = "Non-JSON payload on zigbee2mqtt/hall_lamp: hello"},
                   BrokerStep{.topic = "zigbee2mqtt/hall_lamp", .payload = R"({"state":"OFF"})",
                              .states = {{"device.on", {}, false}},
                              .events = {{"stateChanged", {{"payload", {{"state", "OFF"}}}}, 2}}},
                   BrokerStep{.action = "setBrightness", .params = {{"value", 128}},
                              .expect_topic = "zigbee2mqtt/hall_lamp/set",
                              .expect_payload = R"({"state":"ON","brightness":128})"},
                   // out of the device's range: the nearest value it takes
                   BrokerStep{.action = "setBrightness", .params = {{"value", 300}},
                              .expect_topic = "zigbee2mqtt/hall_lamp/set",
                              .expect_payload = R"({"state":"ON","brightness":254})"},
                   BrokerStep{.action = "setRaw", .params = {{"json", R"({ "color_temp": 300 })"}},
                              .expect_topic = "zigbee2mqtt/hall_lamp/set", .expect_payload = R"({"color_temp":300})"},
                   BrokerStep{.action = "turnOff", .expect_topic = "zigbee2mqtt/hall_lamp/set",
                              .expect_payload = R"({"state":"OFF"})"}}},
        // Another object's topic and a non-JSON event are passed over.
        BrokerRow{"frigate_objects_events_and_switches", "frigate", {{"cameraName", "drive"}},
                  "MQTT connected, subscribing to Frigate topics", {"frigate/drive/+/set"},
                  {BrokerStep{.topic = "frigate/drive/person", .payload = "ON", .retain = true,
                              .states = {{"detection.active", {}, true}},
                              .events = {{"objectDetected", {{"label", "person"}, {"on", true}}, 1}}},
                   BrokerStep{.topic = "frigate/events", .payload = kFrigateEvent.dump(), .retain = true,
                              .events = {{"newEvent", {{"payload", kFrigateEvent}}, 1}}},
                   BrokerStep{.topic = "frigate/drive/car", .payload = "ON"},
                   BrokerStep{.topic = "frigate/events", .payload = "snapshot saved"},
                   BrokerStep{.topic = "frigate/drive/person", .payload = "off",
                              .states = {{"detection.active", {}, false}},
                              .events = {{"objectDetected", {{"label", "person"}, {"on", false}}, 2}, {"newEvent", {{"payload", kFrigateEvent}}, 1}}},
                   BrokerStep{.action = "setDetect", .params = {{"on", false}}, .expect_topic = "frigate/drive/detect/set",
                              .expect_payload = "OFF"},
                   BrokerStep{.action = "setRecordings", .params = {{"on", true}},
                              .expect_topic = "frigate/drive/recordings/set", .expect_payload = "ON"},
                   BrokerStep{.action = "setSnapshots", .params = {{"on", "false"}},
                              .expect_topic = "frigate/drive/snapshots/set", .expect_payload = "OFF"}}}),
    [](const auto& info) { return info.param.name; });

// ---- against a broker played by the test

struct ScriptedRow {
    std::string name;
    std::string driver;
    Json settings;
    std::string on_connect;  // the CONNECT the driver writes on every connection
    std::vector<Turn> turns;
    std::vector<std::string> never_emitted{};
};

void PrintTo(const ScriptedRow& row, std::ostream* os) { *os << row.name; }

class MqttDriversOnScriptedBroker : public ::testing::TestWithParam<ScriptedRow> {};

TEST_P(MqttDriversOnScriptedBroker, Converse) {
    const ScriptedRow& row = GetParam();
    TcpDevice broker;
    RunningDriver driver(row.driver, tcp_config(broker.port(), row.settings));
    ASSERT_NO_FATAL_FAILURE(take_connection(broker, driver, row.on_connect));
    ASSERT_NO_FATAL_FAILURE(converse(broker, driver, row.turns, row.on_connect));
    for (auto& id : row.never_emitted) EXPECT_TRUE(driver.events.emitted(id).empty()) << id << " was emitted";
    expect_no_errors(driver.events);
}

const std::string kPlugOn = mqtt_publish("home/plug1/state", "on");
const std::string kSubAck1 = "\x90\x03\x00\x01\x00"s;
const std::string kSubAck2 = "\x90\x03\x00\x02\x00"s;

INSTANTIATE_TEST_SUITE_P(
    Catalogue, MqttDriversOnScriptedBroker,
    ::testing::Values(
        // A PUBLISH split inside its topic is read once, when its end comes; two in one block are
        // both read. A new connection starts over: CONNECT, and the last value is forgotten.
        ScriptedRow{"mqtt_plug_split_joined_and_reconnected", "mqtt-plug", Json::object(), mqtt_connect("vorn-mqtt-plug"),
                    {Turn{.device_sends = {mqtt_connack()},
                          .sent = mqtt_subscribe(1, "home/plug1/state"),
                          .events = {{"connected", Json::object(), 1}}},
                     Turn{.device_sends = {kPlugOn.substr(0, 6), kPlugOn.substr(6)},
                          .states = {{"plug.on", {}, true}},
                          .events = {{"stateChanged", {{"on", true}}, 1}}},
                     Turn{.device_sends = {mqtt_publish("home/plug1/state", "ON") + mqtt_publish("home/plug1/state", "off")},
                          .states = {{"plug.on", {}, false}},
                          .events = {{"stateChanged", {{"on", false}}, 2}}},
                     Turn{.reconnect = true,
                          .device_sends = {mqtt_connack() + mqtt_publish("home/plug1/state", "off")},
                          .sent = mqtt_subscribe(1, "home/plug1/state"),
                          .states = {{"plug.on", {}, false}},
                          .events = {{"disconnected", Json::object(), 1}, {"connected", Json::object(), 2}, {"stateChanged", {{"on", false}}, 3}}}}},
        // A refused CONNECT is no connection: nothing is subscribed and nobody is told "connected".
        ScriptedRow{"mqtt_plug_refused", "mqtt-plug", Json::object(), mqtt_connect("vorn-mqtt-plug"),
                    {Turn{.device_sends = {mqtt_connack(5)},
                          .sent = "",
                          .nothing_more = true,
                          .log = "MQTT broker refused the connection: not authorized"}},
                    {"connected"}},
        // A PUBLISH whose topic runs past its end is dropped; one at QoS 1 has its packet id passed
        // over; other topics are not this device's.
        ScriptedRow{"zigbee2mqtt_malformed_qos1_and_other_topics", "zigbee2mqtt", {{"friendlyName", "lamp"}},
                    mqtt_connect("vorn-zigbee2mqtt"),
                    {Turn{.device_sends = {mqtt_connack()}, .sent = mqtt_subscribe(1, "zigbee2mqtt/lamp")},
                     Turn{.device_sends = {mqtt_packet(0x30, "\x00\xFFzigbee2mqtt/lamp"s) +
                                           mqtt_publish("zigbee2mqtt/other", R"({"brightness":99})") +
                                           mqtt_packet(0x32, mqtt_string("zigbee2mqtt/lamp") + "\x00\x07"s + R"({"brightness":12})")},
                          .states = {{"device.brightness", {}, 12}},
                          .events = {{"stateChanged", {{"payload", {{"brightness", 12}}}}, 1}},
                          .log = "Malformed MQTT PUBLISH dropped"}}},
        ScriptedRow{"frigate_two_subscriptions_acks_ignored", "frigate", {{"cameraName", "drive"}}, mqtt_connect("vorn-frigate"),
                    {Turn{.device_sends = {mqtt_connack()},
                          .sent = mqtt_subscribe(1, "frigate/drive/person") + mqtt_subscribe(2, "frigate/events")},
                     Turn{.device_sends = {kSubAck1 + kSubAck2 + kMqttPingresp + mqtt_publish("frigate/events", "{not json") +
                                           mqtt_publish("frigate/drive/person", "ON")},
                          .states = {{"detection.active", {}, true}},
                          .events = {{"objectDetected", {{"label", "person"}, {"on", true}}, 1}}}},
                    {"connected", "newEvent"}}),
    [](const auto& info) { return info.param.name; });

struct SubscribingDriver {
    std::string driver;
    std::string client_id;
    std::string subscribes;  // what follows the CONNACK
};

const std::vector<SubscribingDriver> kTcpMqttDrivers = {
    {"frigate", "vorn-frigate", mqtt_subscribe(1, "frigate//person") + mqtt_subscribe(2, "frigate/events")},
    {"mqtt-plug", "vorn-mqtt-plug", mqtt_subscribe(1, "home/plug1/state")},
    {"zigbee2mqtt", "vorn-zigbee2mqtt", mqtt_subscribe(1, "zigbee2mqtt/")},
};

// The keep-alive: PINGREQ every 20 s once the broker has taken the CONNECT.
TEST(MqttKeepAlive, PingsFollowTheConnack) {
    FastClock fast(1000);
    for (auto& d : kTcpMqttDrivers) {
        SCOPED_TRACE(d.driver);
        TcpDevice broker;
        RunningDriver driver(d.driver, tcp_config(broker.port()));
        ASSERT_NO_FATAL_FAILURE(take_connection(broker, driver, mqtt_connect(d.client_id)));
        broker.send(mqtt_connack());
        EXPECT_TRUE(broker.wait_contains(d.subscribes + kMqttPingreq + kMqttPingreq + kMqttPingreq))
            << "sent: " << broker.received().size() << " bytes";
    }
}

// A remaining length over the limit, or one still going on after four bytes, leaves the stream
// out of step: the driver drops the connection at once instead of buffering for a body that
// never ends, and the runtime connects again after its back-off: the session starts over.
struct OutOfStep {
    std::string name;
    std::string bytes;
    std::string log;
};

class MqttOutOfStep : public ::testing::TestWithParam<SubscribingDriver> {};

TEST_P(MqttOutOfStep, BrokerConnectionIsDroppedAndMadeAgain) {
    const SubscribingDriver& d = GetParam();
    const std::vector<OutOfStep> cases = {
        {"just over the limit", "\x30"s + mqtt_remaining_length(256 * 1024 + 1) + "\x00\x05start",
         "MQTT packet of 262145 bytes is over the 262144-byte limit"},
        {"the largest MQTT length", "\x30\xFF\xFF\xFF\x7F"s, "MQTT packet of 268435455 bytes is over the 262144-byte limit"},
        {"a fifth length byte", "\x30\xFF\xFF\xFF\xFF\x01"s, "Malformed MQTT packet length"},
    };
    TcpDevice broker;
    RunningDriver driver(d.driver, tcp_config(broker.port()));
    const auto connect = mqtt_connect(d.client_id);
    // One connection per case, then one more that must work as the first did.
    for (std::size_t i = 0; i <= cases.size(); ++i) {
        SCOPED_TRACE(i < cases.size() ? cases[i].name : "after the last case");
        auto socket = broker.accept_socket(10s);  // a retry follows the drop after about a second
        ASSERT_TRUE(socket);
        ASSERT_EQ(TcpDevice::read_bytes(*socket, connect.size()), connect);
        asio::write(*socket, asio::buffer(mqtt_connack()));
        ASSERT_EQ(TcpDevice::read_bytes(*socket, d.subscribes.size()), d.subscribes);
        if (i == cases.size()) break;
        asio::write(*socket, asio::buffer(cases[i].bytes));
        EXPECT_TRUE(TcpDevice::peer_closed(*socket));
        EXPECT_TRUE(driver.events.wait_log(cases[i].log + "; dropping the connection to the broker to start over"));
    }
    expect_no_errors(driver.events);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, MqttOutOfStep, ::testing::ValuesIn(kTcpMqttDrivers), [](const auto& info) {
    std::string name = info.param.driver;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

// ---- irobot-roomba: the robot's broker, played over TLS with a self-signed certificate

namespace ssl = asio::ssl;

// The robot's end of one TLS connection, driven from the test's thread; every wait has a limit.
class PlayedRobot {
public:
    static constexpr std::chrono::milliseconds kWaitLimit{5000};

    PlayedRobot() : context_(ssl::context::tls_server) {
        const auto& pki = test::TestPki::get();
        context_.use_certificate_chain_file(pki.path("selfsigned.pem"));
        context_.use_private_key_file(pki.path("selfsigned.key"), ssl::context::pem);
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    bool accept() {
        tcp::socket socket(io_);
        if (!run_within([&](auto done) { acceptor_.async_accept(socket, done); })) return false;
        stream_.emplace(std::move(socket), context_);
        return run_within([&](auto done) { stream_->async_handshake(ssl::stream_base::server, done); });
    }

    void write(const std::string& bytes) {
        run_within([&](auto done) { asio::async_write(*stream_, asio::buffer(bytes), done); });
    }

    // The next whole MQTT packet the driver wrote; nullopt on a close or after the wait limit.
    std::optional<std::string> read_packet() {
        for (;;) {
            if (auto whole = take_packet()) return whole;
            if (!read_more()) return std::nullopt;
        }
    }

    // True once the driver closed the connection; false on data or after the wait limit.
    bool closed_by_driver() {
        char byte;
        boost::system::error_code result;
        bool done = run_within([&](auto handler) { stream_->async_read_some(asio::buffer(&byte, 1), handler); }, &result);
        return done && result;
    }

private:
    // Runs one operation to completion within the wait limit; false when it failed or timed out.
    template <class Start>
    bool run_within(Start start, boost::system::error_code* outcome = nullptr) {
        bool done = false;
        boost::system::error_code result;
        start([&](boost::system::error_code ec, auto&&...) {
            done = true;
            result = ec;
        });
        io_.restart();
        io_.run_for(kWaitLimit);
        if (!done) {
            boost::system::error_code ignored;
            acceptor_.cancel(ignored);
            if (stream_) stream_->lowest_layer().cancel(ignored);
            io_.restart();
            io_.run();
            return false;
        }
        if (outcome) *outcome = result;
        return outcome ? true : !result;
    }

    bool read_more() {
        char buffer[4096];
        std::size_t got = 0;
        bool ok = run_within([&](auto done) {
            stream_->async_read_some(asio::buffer(buffer), [&, done](boost::system::error_code ec, std::size_t n) {
                got = n;
                done(ec);
            });
        });
        pending_.append(buffer, got);
        return ok;
    }

    std::optional<std::string> take_packet() {
        std::size_t length = 0;
        for (std::size_t i = 1; i < pending_.size() && i <= 4; ++i) {
            auto digit = static_cast<std::uint8_t>(pending_[i]);
            length |= std::size_t(digit & 0x7F) << (7 * (i - 1));
            if (digit & 0x80) continue;
            if (pending_.size() < i + 1 + length) return std::nullopt;
            std::string packet = pending_.substr(0, i + 1 + length);
            pending_.erase(0, packet.size());
            return packet;
        }
        return std::nullopt;
    }

    asio::io_context io_;
    ssl::context context_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::optional<ssl::stream<tcp::socket>> stream_;
    std::string pending_;
};

const std::string kBlid = "3115850251687850";
const std::string kRobotPassword = ":1:1486937829:gOiUdQ4Jg9GvOxKl";

Json roomba_config(unsigned short port, const std::string& password = kRobotPassword) {
    return Json{{"connection", {{"transport", "http"}, {"host", "127.0.0.1"}, {"port", port}}},
                {"settings", {{"blid", kBlid}, {"password", password}}}};
}

// The topic and payload of a PUBLISH packet.
std::pair<std::string, std::string> published(const std::string& packet) {
    std::size_t at = 1;
    while (static_cast<std::uint8_t>(packet[at]) & 0x80) ++at;
    ++at;
    std::size_t topic_length = (std::uint8_t(packet[at]) << 8) | std::uint8_t(packet[at + 1]);
    return {packet.substr(at + 2, topic_length), packet.substr(at + 2 + topic_length)};
}

const Json kReported = {{"batPct", 87}, {"cleanMissionStatus", {{"cycle", "none"}, {"phase", "charge"}}}, {"bin", {{"full", false}}}};

TEST(RoombaOverTls, SignsInReadsItsStateAndSendsCommands) {
    PlayedRobot robot;
    std::optional<FastClock> fast;
    RunningDriver driver("irobot-roomba", roomba_config(robot.port()));
    ASSERT_TRUE(robot.accept());
    EXPECT_EQ(robot.read_packet(), mqtt_connect(kBlid, MqttLogin{kBlid, kRobotPassword}));
    fast.emplace(1000);  // the ping timer starts with the CONNACK: every 30 ms from here
    robot.write(mqtt_connack());
    EXPECT_TRUE(driver.events.wait_log("Connected to Roomba's local MQTT broker"));
    EXPECT_EQ(robot.read_packet(), mqtt_subscribe(1, "#"));
    robot.write(mqtt_publish("$aws/things/" + kBlid + "/shadow/update", Json{{"state", {{"reported", kReported}}}}.dump()) +
                mqtt_publish("wifistat", "{\"state\":{\"reported\":\"garbled\"}}"));
    expect_state(driver.events, {"robot.batPct", {}, 87});
    expect_state(driver.events, {"robot.cleanMissionStatus", {}, "charge"});
    expect_events(driver.events, {{"stateUpdate", {{"state", kReported}}, 1}});

    auto called_at = static_cast<long long>(std::time(nullptr));  // the command's stamp comes after this
    ASSERT_TRUE(driver.call("dock").ok);
    auto returned_at = static_cast<long long>(std::time(nullptr));  // and before this
    int pings = 0;
    std::optional<std::pair<std::string, std::string>> command;
    while (!command || pings < 2) {
        auto packet = robot.read_packet();
        ASSERT_TRUE(packet) << "pings so far: " << pings;
        if (*packet == kMqttPingreq) ++pings;
        else command = published(*packet);
    }
    EXPECT_EQ(command->first, "cmd");
    EXPECT_EQ(command->second.rfind(R"({"command":"dock","time":)", 0), 0u) << command->second;
    auto payload = Json::parse(command->second);
    EXPECT_EQ(payload["initiator"], "localApp");
    EXPECT_GE(payload["time"].get<long long>(), called_at);
    EXPECT_LE(payload["time"].get<long long>(), returned_at);
    expect_never_shown(driver.events, kRobotPassword);
    expect_no_errors(driver.events);
}

// A refused login, or a packet that puts the stream out of step, ends the one connection.
TEST(RoombaOverTls, RefusalsAndOutOfStepPacketsCloseTheConnection) {
    const std::vector<OutOfStep> cases = {
        {"wrong password", mqtt_connack(4), "Roomba refused the connection: bad user name or password"},
        {"over the limit", mqtt_connack() + "\x30\xFF\xFF\xFF\x7F"s, "MQTT packet of 268435455 bytes is over the 262144-byte limit"},
        {"a fifth length byte", mqtt_connack() + "\x30\x80\x80\x80\x80\x01"s, "Malformed MQTT packet length"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayedRobot robot;
        RunningDriver driver("irobot-roomba", roomba_config(robot.port()));
        ASSERT_TRUE(robot.accept());
        ASSERT_TRUE(robot.read_packet());  // CONNECT
        robot.write(c.bytes);
        EXPECT_TRUE(driver.events.wait_log(c.log));
        EXPECT_TRUE(robot.closed_by_driver());
        EXPECT_TRUE(driver.events.wait_log("Disconnected from Roomba"));
        expect_never_shown(driver.events, kRobotPassword);
    }
}

// A robot that takes the connection and never answers is given up on.
TEST(RoombaOverTls, SilentRobotIsGivenUpOn) {
    PlayedRobot robot;  // listens, never accepts: the handshake never ends
    FastClock fast(1000);
    RunningDriver driver("irobot-roomba", roomba_config(robot.port()));
    EXPECT_TRUE(driver.events.wait_log("No answer from Roomba within 20 s; closing the connection"));
    EXPECT_TRUE(driver.events.wait_log("Disconnected from Roomba"));
}

// Without a password there is nothing to sign in with: no socket, the notice, and commands refused.
TEST(RoombaOverTls, MissingPasswordOpensNoSocket) {
    TcpDevice robot;
    RunningDriver driver("irobot-roomba", roomba_config(robot.port(), ""));
    EXPECT_TRUE(driver.events.wait_log("blid/password not configured - see driver notes for how to obtain them"));
    driver.call("start");
    EXPECT_TRUE(driver.events.wait_for_error("action:start"));
    EXPECT_FALSE(robot.accept_socket(std::chrono::milliseconds(300))) << "the driver connected";
}

}  // namespace
}  // namespace vorn::drivers_test
