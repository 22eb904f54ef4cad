// Recording stand-ins for the service manager and the firewall: there is no service manager to
// talk to here, so the tests check what install and uninstall ask of one, in order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "server/service/service_platform.hpp"

namespace vorn::test {

class RecordingServiceManager final : public ServiceManager {
public:
    bool installed = false;
    std::map<std::string, std::string> failures;  // operation name -> its error text
    std::vector<std::string> calls;
    std::vector<ServiceRegistration> created;

    PlatformError check_access() override { return record("check_access"); }
    bool exists() override {
        calls.push_back("exists");
        return installed;
    }
    void stop() override { calls.push_back("stop"); }
    void wait_until_stopped() override { calls.push_back("wait_until_stopped"); }
    PlatformError remove() override { return record("remove"); }
    PlatformError give_folder_to_service(const std::filesystem::path& folder, const std::string& account) override {
        calls.push_back("give_folder_to_service " + folder.string() + " " + account);
        return failure("give_folder_to_service");
    }
    PlatformError create(const ServiceRegistration& registration) override {
        created.push_back(registration);
        return record("create");
    }
    PlatformError start() override { return record("start"); }

private:
    PlatformError record(const std::string& name) {
        calls.push_back(name);
        return failure(name);
    }
    PlatformError failure(const std::string& name) {
        auto found = failures.find(name);
        if (found == failures.end()) return std::nullopt;
        return found->second;
    }
};

class RecordingFirewall final : public Firewall {
public:
    std::vector<std::string> calls;
    void delete_rule(const std::string& name) override { calls.push_back("delete_rule " + name); }
    void allow_tcp_port(const std::string& name, std::uint16_t port) override {
        calls.push_back("allow_tcp_port " + name + " " + std::to_string(port));
    }
};

}  // namespace vorn::test
