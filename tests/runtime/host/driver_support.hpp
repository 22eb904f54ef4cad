// Helpers for driver runtime tests: starting drivers from text into an EventLog, fixtures, calls.
#pragma once

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/lib/driver_runtime.hpp"
#include "tests/support/event_log.hpp"

namespace vorn::test {

// Gives the driver tests a default configuration without a transport, a start from source text
// that sends events to an EventLog, access to fixtures, and a blocking call.
inline Json no_transport() { return Json{{"connection", {{"transport", "none"}}}, {"settings", Json::object()}}; }

inline StartResult start_source(const std::string& source, EventLog& log, Json config = no_transport(),
                                Json manifest = Json{{"id", "test"}}) {
    return start_driver_thread(manifest, source, "/drivers/test/driver.js", config, log.sink());
}

// A file under tests/fixtures/, whole.
inline std::string fixture_text(const std::string& relative) {
    std::ifstream in(std::string(VORN_SOURCE_DIR) + "/tests/fixtures/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string fixture_dir(const std::string& name) {
    return std::string(VORN_SOURCE_DIR) + "/tests/fixtures/drivers/" + name;
}

inline ActionReply call(const DriverHandle& handle, const std::string& action, Json params = Json::object()) {
    auto reply = call_driver_action(handle, action, std::move(params), boost::asio::use_future);
    // A driver that doesn't answer within 30 seconds becomes a failed reply, so the test reports
    // it instead of hanging. The call itself isn't withdrawn and may still run in the driver.
    if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "timed out"};
    return reply.get();
}

}  // namespace vorn::test
