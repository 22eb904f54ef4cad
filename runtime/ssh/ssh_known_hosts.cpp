#include "runtime/ssh/ssh_known_hosts.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/ascii_text.hpp"
#include "common/store_file.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

std::mutex known_hosts_mutex;  // one reader or writer of the file across driver threads
fs::path known_hosts_file = "ssh_known_hosts";

// OpenSSH's host field: the bare name on port 22, "[name]:port" elsewhere; names in lower case.
std::string host_label(const std::string& host, std::uint16_t port) {
    std::string name = ascii_lower(host);
    return port == 22 ? name : "[" + name + "]:" + std::to_string(port);
}

// A missing file reads as empty, so its first host counts as new.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

void set_ssh_known_hosts_path(fs::path path) {
    std::lock_guard lock(known_hosts_mutex);
    known_hosts_file = std::move(path);
}

fs::path ssh_known_hosts_path() {
    std::lock_guard lock(known_hosts_mutex);
    return known_hosts_file;
}

KnownHostCheck check_known_host(const std::string& host, std::uint16_t port, const std::string& key_type,
                                const std::string& key_base64, const std::string& fingerprint) {
    // The mutex isn't recursive: use known_hosts_file directly below, as ssh_known_hosts_path()
    // would lock again.
    std::lock_guard lock(known_hosts_mutex);
    const std::string label = host_label(host, port);
    std::string contents = read_all(known_hosts_file);

    bool host_known = false;
    std::istringstream lines(contents);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string hosts, type, blob;
        if (!(fields >> hosts >> type >> blob) || hosts[0] == '#' || hosts[0] == '@') continue;
        std::istringstream names(hosts);
        std::string name;
        bool match = false;
        while (std::getline(names, name, ','))
            if (name == label) match = true;
        if (!match) continue;
        if (type == key_type && blob == key_base64) return {true, {}};
        // No refusal yet, since a later line may hold this host's matching key, for instance of
        // another type.
        host_known = true;
    }
    if (host_known) {
        return {false, "Host key verification failed: the key of " + label + " has changed (now " + key_type + " " +
                           fingerprint + "); if that machine was really replaced, remove its line from " +
                           known_hosts_file.string()};
    }

    // Without this, a last line lacking its newline would merge with the new entry.
    if (!contents.empty() && contents.back() != '\n') contents += '\n';
    contents += label + " " + key_type + " " + key_base64 + "\n";
    std::error_code ec;
    if (known_hosts_file.has_parent_path()) fs::create_directories(known_hosts_file.parent_path(), ec);
    // An empty string means success. A key that can't be stored is refused, not accepted
    // unrecorded.
    std::string failure = write_file_atomic(known_hosts_file, contents, FileAccess::OwnerOnly);
    if (!failure.empty())
        return {false, "Host key of " + label + " could not be stored: cannot write " + known_hosts_file.string() +
                           " (" + failure + ")"};
    return {true, {}};
}

}  // namespace vorn
