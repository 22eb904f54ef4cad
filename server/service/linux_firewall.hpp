// The firewall of this platform: ufw or firewalld, whichever is installed and active, looked up
// at each call. Without either there is nothing to open, and the calls do nothing.
#pragma once

#include "server/service/service_platform.hpp"

namespace vorn {

class LinuxFirewall final : public Firewall {
public:
    void delete_rule(const std::string& name) override;
    void allow_tcp_port(const std::string& name, std::uint16_t port) override;
};

// The numbers of the rules that `ufw status numbered` lists with the comment `name`, highest
// first, so that deleting them one after another doesn't renumber the ones still to go.
std::vector<int> ufw_rule_numbers(const std::string& status_text, const std::string& name);

}  // namespace vorn
