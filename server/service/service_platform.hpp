// What installing, removing and running the service needs of the operating system, as a small
// interface: the service manager and the firewall. On this platform they are systemd (through
// systemctl) and ufw or firewalld; the tests put recording stand-ins behind the same interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

// Everything the service is registered with; all of it is fixed but the program, folders and port.
struct ServiceRegistration {
    std::string name;
    std::string display_name;
    std::string description;
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::filesystem::path working_folder;
    std::vector<std::pair<std::string, std::string>> environment;  // (name, value) set for the program
    std::string account;  // the system user the service runs as
    bool start_with_machine = true;
    // After a failure of the service process: restart after this delay, at most this many times
    // within the reset period.
    std::chrono::seconds restart_delay{5};
    unsigned restart_limit = 3;
    std::chrono::seconds restart_reset_period{86400};
};

// Operations that fail return their error text; nullopt is success.
using PlatformError = std::optional<std::string>;

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // Whether this process may manage services at all (the reason when it may not).
    virtual PlatformError check_access() = 0;
    virtual bool exists() = 0;
    // Asks the service to stop and returns at once; a failure is not reported.
    virtual void stop() = 0;
    // Returns once the service reports stopped, a status query fails, or about ten seconds passed.
    virtual void wait_until_stopped() = 0;
    virtual PlatformError remove() = 0;
    // Makes the service's account when it is missing and gives it the data folder, owner-only.
    virtual PlatformError give_folder_to_service(const std::filesystem::path& folder, const std::string& account) = 0;
    virtual PlatformError create(const ServiceRegistration& registration) = 0;
    virtual PlatformError start() = 0;
};

// Rules are known by name; failures are the caller's to ignore or not.
class Firewall {
public:
    virtual ~Firewall() = default;
    virtual void delete_rule(const std::string& name) = 0;
    virtual void allow_tcp_port(const std::string& name, std::uint16_t port) = 0;
};

}  // namespace vorn
