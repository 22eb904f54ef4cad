// SSH client sessions: placeholders that throw until the module lands.
#include "runtime/host/host_module.hpp"

namespace vorn {

void define_ssh(HostTable& table, const HostStatePtr&) {
    table.add("sshOpen", not_available_yet("sshOpen"));
    table.add("sshExec", not_available_yet("sshExec"));
    table.add("sshEnd", not_available_yet("sshEnd"));
    table.add("sshDestroy", not_available_yet("sshDestroy"));
}

// No session is ever opened yet, so no message arrives.
void dispatch_ssh(HostState&, VornCalls&, SshMsg&) {}

}  // namespace vorn
