// One driver of each transport, added to the real vornix through "/api/instances", reaches a
// loopback device the way a user's would, and what the device answers shows in
// "/api/instances/{id}/state": HTTP, HTTPS to a cloud service through the proxy, TCP, UDP,
// WebSocket and MQTT (a real mosquitto).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "tests/drivers/support/cloud_proxy.hpp"
#include "tests/drivers/support/http_device.hpp"
#include "tests/drivers/support/mosquitto_broker.hpp"
#include "tests/drivers/support/mqtt_peer.hpp"
#include "tests/drivers/support/ws_device.hpp"
#include "tests/program/vornix_process.hpp"
#include "tests/support/tcp_device.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/udp_peer.hpp"

namespace vorn::program_test {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using drivers_test::DeviceRequest;
using drivers_test::json_reply;

constexpr auto kDeviceLimit = 60s;  // the program starts the driver on a loaded machine

// The device side of one row: where the driver finds it, what the program needs to reach it, and
// the device's part once the instance is added (blocking until done; a failure names what lacked).
struct Device {
    virtual ~Device() = default;
    virtual Json connection() const = 0;
    virtual Environment environment() const { return {}; }
    virtual void play() {}
};

Json at_port(const char* transport, unsigned short port) {
    return {{"transport", transport}, {"host", "127.0.0.1"}, {"port", port}};
}

struct TasmotaOverHttp : Device {
    drivers_test::HttpDevice device{[](const DeviceRequest&) { return json_reply(R"({"StatusSTS":{"POWER":"ON"}})"); }};
    Json connection() const override { return {{"transport", "http"}, {"host", device.host()}}; }
};

struct WeatherCloudOverHttps : Device {
    drivers_test::CloudProxy cloud{[](const DeviceRequest&) {
        return json_reply(R"({"weather":[{"id":500,"main":"Rain","description":"light rain"}],"main":{"temp":11.3,"humidity":81},"name":"Berlin"})");
    }};
    Json connection() const override { return {{"transport", "http"}}; }
    Environment environment() const override {
        return {{"HTTPS_PROXY", std::getenv("HTTPS_PROXY")}, {"SSL_CERT_FILE", test::TestPki::get().path("ca.pem")}};
    }
};

struct DenonOverTcp : Device {
    test::TcpDevice device;
    Json connection() const override { return at_port("tcp", device.port()); }
    void play() override {
        ASSERT_TRUE(device.accept(kDeviceLimit)) << "no connection";
        ASSERT_TRUE(device.wait_contains("PW?\r", kDeviceLimit)) << "no power query; got: " << device.received();
        device.send("PWON\r");
    }
};

// A device that streams 2 MiB without a line end before its answer: the over-long line is
// dropped and the answer behind it read.
struct HeosAfterAnEndlessLine : Device {
    test::TcpDevice device;
    Json connection() const override { return at_port("tcp", device.port()); }
    void play() override {
        ASSERT_TRUE(device.accept(kDeviceLimit)) << "no connection";
        ASSERT_TRUE(device.wait_contains("heos://player/get_players\r\n", kDeviceLimit)) << "no query; got: " << device.received();
        device.send(std::string(2 * 1024 * 1024, 'x'));
        device.send("\r\n{\"heos\":{\"command\":\"player/get_play_state\",\"result\":\"success\",\"message\":\"pid=1&state=play\"}}\r\n");
    }
};

struct WizOverUdp : Device {
    test::UdpPeer bulb;
    Json connection() const override { return at_port("http", bulb.port()); }
    void play() override {
        auto hello = bulb.receive(kDeviceLimit);
        ASSERT_TRUE(hello) << "no datagram";
        bulb.send_to(R"({"method":"getPilot","result":{"mac":"a8bb50000000","state":true,"dimming":40}})", hello->second);
    }
};

struct ZwaveJsOverWebSocket : Device {
    drivers_test::WsDevice server;
    Json connection() const override { return at_port("http", server.port()); }
    void play() override {
        ASSERT_TRUE(server.wait_connection(1, kDeviceLimit)) << "no WebSocket connection";
        ASSERT_TRUE(server.next(kDeviceLimit)) << "no start_listening";
        server.send(R"({"type":"event","event":{"source":"node","event":"value updated","nodeId":5,)"
                    R"("args":{"commandClass":37,"endpoint":1,"property":"currentValue","newValue":true}}})");
    }
};

struct PlugOverMqtt : Device {
    drivers_test::MosquittoBroker broker;
    drivers_test::MqttPeer plug{broker.port(), "vorn-program-plug"};
    // Retained, so it reaches the driver whenever its subscription lands.
    PlugOverMqtt() { plug.publish("garage/plug/state", "on", true); }
    Json connection() const override { return at_port("tcp", broker.port()); }
};

struct Row {
    std::string name;
    std::string driver;
    Json settings;
    std::function<std::unique_ptr<Device>()> device;
    std::string state;  // a state the device's answer sets (a keyed state's name is the part before the key)
    Json value;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// True when the state object holds `name` (or `name` with a key) at `value`.
bool holds(const Json& states, const std::string& name, const Json& value) {
    if (!states.is_object()) return false;
    for (auto& [key, v] : states.items())
        if ((key == name || key.rfind(name, 0) == 0) && v == value) return true;
    return false;
}

class ProgramTransports : public ::testing::TestWithParam<Row> {};

TEST_P(ProgramTransports, AnAddedInstanceReachesItsDeviceAndShowsItsState) {
    const Row& row = GetParam();
    SCOPED_TRACE("driver " + row.driver);
    auto device = row.device();
    test::TempDir folder("vorn-program-row-");
    VornixProcess program(VORNIX_PROGRAM, folder.path(), device->environment());
    Api api(program.port());
    ASSERT_TRUE(api.sign_in()) << program.output_tail();
    const std::string id = "row-" + row.driver;
    Json body = {{"id", id}, {"driver", row.driver}, {"connection", device->connection()}, {"settings", row.settings}};
    auto added = api.call(http::verb::post, "/api/instances", body.dump());
    ASSERT_EQ(added.status, 200u) << row.driver << ": " << added.body;
    device->play();
    ASSERT_FALSE(HasFatalFailure()) << row.driver << ": the device's part failed\n" << program.output_tail();
    Json last;
    auto until = std::chrono::steady_clock::now() + kDeviceLimit;
    while (std::chrono::steady_clock::now() < until && program.alive()) {
        if (auto states = api.get_json("/api/instances/" + id + "/state")) {
            last = *states;
            if (holds(last, row.state, row.value)) break;
        }
        std::this_thread::sleep_for(50ms);  // a poll of the API, not a wait for time to pass
    }
    EXPECT_TRUE(holds(last, row.state, row.value))
        << row.driver << ": state " << row.state << " never became " << row.value.dump() << "; last: " << last.dump() << "\n"
        << program.output_tail();
    EXPECT_TRUE(program.alive()) << row.driver << ": vornix " << program.exit_text() << "\n" << program.output_tail();
}

template <class T>
std::function<std::unique_ptr<Device>()> make() {
    return [] { return std::make_unique<T>(); };
}

INSTANTIATE_TEST_SUITE_P(
    OnePerTransport, ProgramTransports,
    ::testing::Values(Row{"http_tasmota", "tasmota", Json::object(), make<TasmotaOverHttp>(), "power", true},
                      Row{"https_proxy_openweathermap", "openweathermap", {{"apiKey", "owm-program-key"}, {"location", "Berlin,DE"}},
                          make<WeatherCloudOverHttps>(), "weather.temperature", 11.3},
                      Row{"tcp_denon_avr", "denon-avr", Json::object(), make<DenonOverTcp>(), "power.on", true},
                      Row{"tcp_heos_after_an_endless_line", "heos", {{"playerId", "1"}}, make<HeosAfterAnEndlessLine>(),
                          "player.state", "play"},
                      Row{"udp_wiz", "wiz", Json::object(), make<WizOverUdp>(), "bulb.on", true},
                      Row{"websocket_zwave_js", "zwave-js", {{"nodeId", 5}, {"endpoint", 1}}, make<ZwaveJsOverWebSocket>(), "node.on", true},
                      Row{"mqtt_plug_on_mosquitto", "mqtt-plug", {{"baseTopic", "garage/plug"}}, make<PlugOverMqtt>(), "plug.on", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::program_test
