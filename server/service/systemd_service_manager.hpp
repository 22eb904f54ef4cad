// The service manager of this platform: systemd, through systemctl, with the unit file written into
// the system's unit folder. The service runs as a system user of its own, made here when missing.
#pragma once

#include <filesystem>
#include <string>

#include "server/service/service_platform.hpp"

namespace vorn {

class SystemdServiceManager final : public ServiceManager {
public:
    explicit SystemdServiceManager(std::string name, std::filesystem::path unit_folder = "/etc/systemd/system");

    PlatformError check_access() override;
    bool exists() override;
    void stop() override;
    void wait_until_stopped() override;
    PlatformError remove() override;
    PlatformError give_folder_to_service(const std::filesystem::path& folder, const std::string& account) override;
    PlatformError create(const ServiceRegistration& registration) override;
    PlatformError start() override;

private:
    std::string unit_name() const { return name_ + ".service"; }
    std::filesystem::path unit_path() const { return unit_folder_ / unit_name(); }

    std::string name_;
    std::filesystem::path unit_folder_;
};

}  // namespace vorn
