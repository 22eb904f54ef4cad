// The SSH servers this program has met: trust on first use. The first key a server shows is
// stored (OpenSSH known_hosts lines) in a file beside the configuration file; a later, different
// key is refused until its line is removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vorn {

// Set once at server start; unset, "ssh_known_hosts" in the working folder is used.
void set_ssh_known_hosts_path(std::filesystem::path path);
std::filesystem::path ssh_known_hosts_path();

struct KnownHostCheck {
    bool trusted = false;
    std::string error;  // why the key is refused, naming the host
};

// Compares the key (type name and base64 blob, as in a known_hosts line) with the stored one; a
// host not seen before is stored and trusted. `fingerprint` is only shown in the error.
KnownHostCheck check_known_host(const std::string& host, std::uint16_t port, const std::string& key_type,
                                const std::string& key_base64, const std::string& fingerprint);

}  // namespace vorn
