/*
 * Opens a TCP port and removes that opening again by running the active firewall's own
 * command-line tool. Each call asks anew which tool is active, ufw before firewalld, and nothing
 * is kept between calls: the rule's name, stored as a ufw comment or a firewalld service name, is
 * what ties a later delete to an earlier allow.
 */
#include "server/service/linux_firewall.hpp"

#include <algorithm>
#include <sstream>

#include "server/service/run_program.hpp"

namespace vorn {

namespace {

enum class Tool { None, Ufw, Firewalld };

Tool active_tool() {
    if (program_available("ufw")) {
        auto status = run_program("ufw", {"status"});
        // Matches from the start of the output, so "Status: inactive" doesn't count; likewise "not
        // running" below.
        if (status.ok() && status.output.rfind("Status: active", 0) == 0) return Tool::Ufw;
    }
    if (program_available("firewall-cmd")) {
        auto state = run_program("firewall-cmd", {"--state"});
        if (state.ok() && state.output.rfind("running", 0) == 0) return Tool::Firewalld;
    }
    return Tool::None;
}

}  // namespace

std::vector<int> ufw_rule_numbers(const std::string& status_text, const std::string& name) {
    std::vector<int> numbers;
    std::istringstream lines(status_text);
    std::string line;
    const std::string comment = "# " + name;
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        // The size test comes first because the subtraction would wrap around on a shorter line.
        // Only the line's end is compared, so a rule commented "# vornix-old" isn't taken for
        // "vornix".
        if (line.size() < comment.size() || line.compare(line.size() - comment.size(), comment.size(), comment) != 0)
            continue;
        // "[ 3] 8090/tcp   ALLOW IN   Anywhere   # vornix"
        auto open = line.find('[');
        auto close = line.find(']');
        if (open != 0 || close == std::string::npos) continue;
        try {
            // For "[ 3]" close is 3, the text cut out is " 3", and stoi skips the blank and gives
            // 3. A bracket without a number throws, and the line is passed over.
            numbers.push_back(std::stoi(line.substr(1, close - 1)));
        } catch (...) {
        }
    }
    std::sort(numbers.rbegin(), numbers.rend());
    return numbers;
}

void LinuxFirewall::delete_rule(const std::string& name) {
    switch (active_tool()) {
    case Tool::Ufw: {
        auto status = run_program("ufw", {"status", "numbered"});
        if (!status.ok()) return;
        for (int number : ufw_rule_numbers(status.output, name))
            run_program("ufw", {"--force", "delete", std::to_string(number)});
        return;
    }
    case Tool::Firewalld:
        // The rule is a service definition of that name, so it can be found and removed by name.
        run_program("firewall-cmd", {"--permanent", "--remove-service=" + name});
        // The service leaves the zone before its definition goes, and the reload comes last
        // because --permanent changes don't reach the running firewall until then.
        run_program("firewall-cmd", {"--permanent", "--delete-service=" + name});
        run_program("firewall-cmd", {"--reload"});
        return;
    case Tool::None:
        return;
    }
}

void LinuxFirewall::allow_tcp_port(const std::string& name, std::uint16_t port) {
    const std::string port_text = std::to_string(port) + "/tcp";
    switch (active_tool()) {
    case Tool::Ufw:
        run_program("ufw", {"allow", "in", port_text, "comment", name});
        return;
    case Tool::Firewalld:
        run_program("firewall-cmd", {"--permanent", "--new-service=" + name});
        run_program("firewall-cmd", {"--permanent", "--service=" + name, "--add-port=" + port_text});
        run_program("firewall-cmd", {"--permanent", "--add-service=" + name});
        run_program("firewall-cmd", {"--reload"});
        return;
    case Tool::None:
        return;
    }
}

}  // namespace vorn
