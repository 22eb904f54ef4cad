// Starting the socket test drivers of tests/fixtures/sockets and waiting for their states.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "runtime/lib/driver_runtime.hpp"
#include "tests/runtime/host/driver_support.hpp"

namespace vorn::test {

// Built from the source directory set at compile time, so the path does not depend on the
// directory the tests are run from.
inline std::string socket_driver_path(const std::string& name) {
    return std::string(VORN_SOURCE_DIR) + "/tests/fixtures/sockets/" + name + "/driver.js";
}

// Passes the source text and its path separately to the driver thread. A failed start becomes an
// exception, because gtest's ASSERT macros cannot be used in a function that returns a value.
inline DriverHandle start_socket_driver(const std::string& name, EventLog& log, Json config) {
    std::string source = fixture_text("sockets/" + name + "/driver.js");
    auto started = start_driver_thread(Json{{"id", name}}, source, socket_driver_path(name), config, log.sink());
    if (auto* failure = std::get_if<std::string>(&started)) throw std::runtime_error("driver start failed: " + *failure);
    return std::move(std::get<DriverHandle>(started));
}

// The host is fixed to loopback, so a test chooses only the port of its own peer and, if needed,
// the settings.
inline Json tcp_connection(unsigned short port, Json settings = Json::object()) {
    return Json{{"connection", {{"transport", "tcp"}, {"host", "127.0.0.1"}, {"port", port}}}, {"settings", settings}};
}

// A state the driver has not set gives nullopt, which differs from a state set to JSON null.
inline std::optional<Json> state_of(const DriverHandle& handle, const std::string& key) {
    for (auto& [k, v] : driver_state_snapshot(handle))
        if (k == key) return v;
    return std::nullopt;
}

// Polls the driver's states until `pred` holds for the state `key`; the last value seen, or
// nullopt when it never held.
inline std::optional<Json> wait_state(const DriverHandle& handle, const std::string& key,
                                      const std::function<bool(const Json&)>& pred,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The steady clock keeps the deadline unaffected by changes to the system time. With a zero
    // timeout the loop body does not run, so the result is nullopt even if the state already
    // matches.
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // The predicate is called only once the state exists, so it need not handle a missing
        // value.
        if (auto value = state_of(handle, key); value && pred(*value)) return value;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
}

// Accepts whatever value the state has, JSON null included; only its presence counts.
inline std::optional<Json> wait_state(const DriverHandle& handle, const std::string& key,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_state(handle, key, [](const Json&) { return true; }, timeout);
}

// True when the list state `key` holds `item`.
inline bool list_has(const Json& list, const std::string& item) {
    // An empty list gives false.
    for (const auto& v : list)
        if (v == item) return true;
    return false;
}

}  // namespace vorn::test
