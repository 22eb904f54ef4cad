// What a driver thread owns: its engine, its host state, its connection settings and transport.
// Boots the driver and handles each HostMsg by calling into the prelude's `__vorn`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "runtime/engine/engine.hpp"
#include "runtime/host/host_module.hpp"
#include "runtime/lib/driver_runtime.hpp"

namespace vorn {

// The start arguments a driver thread runs with.
struct DriverThreadArgs {
    std::string manifest_id;
    std::string source_path;
    std::string source;
    Json config;
    std::shared_ptr<Watchdog> watchdog;
    std::shared_ptr<HostChannel> channel;
    EventSink sink;
    std::shared_ptr<DriverState> state;
    std::shared_ptr<InterruptLine> line;
    // Told once: nullopt when the driver booted (before its first message), else the failure text.
    std::function<void(std::optional<std::string>)> boot;
};

// The device the "tcp" transport connects to.
struct ConnectionTarget {
    std::string host;
    std::uint16_t port = 0;
};

struct ConnectionSettings {
    std::string transport = "tcp";
    std::optional<ConnectionTarget> target;
};

// Reads the "connection" object of an instance's config; see the rules in the .cpp.
ConnectionSettings read_connection_settings(const Json& config);

class DriverHost final : public VornCalls {
public:
    // Makes the engine and host state and boots the driver (a failure text on failure).
    static std::variant<std::unique_ptr<DriverHost>, std::string> setup(DriverThreadArgs& args,
                                                                        boost::asio::io_context& io);
    ~DriverHost() override;

    // Handles one message with the watchdog running; true when it was Stop.
    bool handle(HostMsg msg);

    // Ends every task of the driver, in teardown order.
    void teardown();

    // An exception escaped a handler of the thread's event loop: clears the busy mark it may have
    // left and reports it as this instance's error. Never throws.
    void report_escaped(const std::string& what) noexcept;

    bool deliver(const std::string& method, const std::string& where, std::vector<JsValue> args) override;

private:
    DriverHost() = default;

    std::optional<std::string> boot(const std::string& config_text, const std::string& manifest_id,
                                    const std::string& source, const std::string& source_path);
    void dispatch(HostMsg& msg);
    void call_method(const std::string& method, std::vector<JsValue> args = {});
    void run_pending_jobs();
    void report_interrupted();
    void report_unhandled_rejections(const std::vector<std::string>& reasons);

    HostStatePtr state_;
    std::unique_ptr<Engine> engine_;  // declared after state_: goes first
    std::shared_ptr<Watchdog> watchdog_;
    ConnectionSettings connection_;
    std::shared_ptr<HostObject> tcp_task_;
};

}  // namespace vorn
