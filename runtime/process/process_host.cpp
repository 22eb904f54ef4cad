// Child processes of the allowed programs: placeholders that throw until the module lands.
#include "runtime/host/host_module.hpp"

namespace vorn {

void define_process(HostTable& table, const HostStatePtr&) {
    table.add("execFile", not_available_yet("execFile"));
    table.add("execKill", not_available_yet("execKill"));
}

// No child is ever started yet, so no message arrives.
void dispatch_exec(HostState&, VornCalls&, ExecMsg&) {}

}  // namespace vorn
