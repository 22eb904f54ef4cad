/*
 * Builds one driver's function table by handing it to the modules' define functions in turn, with
 * one state shared between them.
 */
#include "runtime/host/host_module.hpp"

namespace vorn {

HostTable build_host_table(const HostStatePtr& state) {
    HostTable table;
    define_core(table, state);
    define_fetch(table, state);
    define_tcp(table, state);
    define_crypto(table, state);
    define_buffers(table, state);
    define_udp(table, state);
    define_ws(table, state);
    define_tls(table, state);
    define_ssh(table, state);
    define_coap(table, state);
    define_process(table, state);
    return table;
}

// The name is captured by value, so the function outlives the caller's string.
HostFunction not_available_yet(const std::string& name) {
    return [name](const HostArgs&) -> JsValue { throw_error(name + " is not available yet"); };
}

}  // namespace vorn
