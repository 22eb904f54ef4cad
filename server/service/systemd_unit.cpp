#include "server/service/systemd_unit.hpp"

#include <algorithm>
#include <cctype>

namespace vorn {

namespace {

bool has_control_character(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// systemd expands "%" specifiers in most settings.
std::string escape_specifiers(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// One word of a command line, quoted so that blanks, quotes and "%" stay what they are. Variables
// are expanded in the arguments only, never in the program's path, so "$" is doubled there alone.
std::string command_word(const std::string& word, bool program) {
    std::string out = "\"";
    for (char c : word) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        if (c == '$' && !program) out += '$';
        out += c;
    }
    return out + "\"";
}

// One "NAME=value" assignment, quoted: blanks, quotes and backslashes stay what they are, and "%"
// is doubled against specifier expansion. "$" needs nothing: variables are not expanded here.
std::string environment_assignment(const std::string& name, const std::string& value) {
    std::string out = "\"" + name + "=";
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

bool is_variable_name(const std::string& name) {
    auto word = [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); };
    return !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) && std::all_of(name.begin(), name.end(), word);
}

}  // namespace

std::optional<std::string> systemd_unit_text(const ServiceRegistration& r) {
    std::vector<std::string> texts = {r.name, r.display_name, r.description, r.program.string(),
                                      r.working_folder.string(), r.account};
    texts.insert(texts.end(), r.arguments.begin(), r.arguments.end());
    for (auto& [name, value] : r.environment) {
        if (!is_variable_name(name)) return std::nullopt;
        texts.push_back(value);
    }
    if (std::any_of(texts.begin(), texts.end(), has_control_character)) return std::nullopt;
    if (r.account.empty() || r.account.find_first_of(" \"'\\") != std::string::npos) return std::nullopt;

    std::string exec = command_word(r.program.string(), true);
    for (auto& a : r.arguments) exec += " " + command_word(a, false);

    std::string unit;
    unit += "# " + r.display_name + "\n";
    unit += "[Unit]\n";
    unit += "Description=" + escape_specifiers(r.description) + "\n";
    unit += "Wants=network-online.target\n";
    unit += "After=network-online.target\n";
    // Restarts after failures stop once this many starts fell in the period; the first start
    // counts too, hence one more than the restarts allowed.
    unit += "StartLimitIntervalSec=" + std::to_string(r.restart_reset_period.count()) + "\n";
    unit += "StartLimitBurst=" + std::to_string(r.restart_limit + 1) + "\n";
    unit += "\n[Service]\n";
    unit += "Type=simple\n";
    unit += "User=" + r.account + "\n";
    unit += "Group=" + r.account + "\n";
    unit += "WorkingDirectory=" + escape_specifiers(r.working_folder.string()) + "\n";
    for (auto& [name, value] : r.environment) unit += "Environment=" + environment_assignment(name, value) + "\n";
    unit += "ExecStart=" + exec + "\n";
    unit += "Restart=on-failure\n";
    unit += "RestartSec=" + std::to_string(r.restart_delay.count()) + "\n";
    // The supervisor ends the server itself on SIGTERM; only what is left after the time-out is killed.
    unit += "KillMode=mixed\n";
    unit += "TimeoutStopSec=30\n";
    // Logins, keys and passwords live in the data folder: what the service writes stays its own.
    unit += "UMask=0077\n";
    if (r.start_with_machine) unit += "\n[Install]\nWantedBy=multi-user.target\n";
    return unit;
}

}  // namespace vorn
