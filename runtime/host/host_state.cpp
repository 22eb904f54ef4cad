/*
 * Reports errors through the event sink and tears down the thread's host objects.
 */
#include "runtime/host/host_state.hpp"

#include "runtime/fetch/http_pool.hpp"

namespace vorn {

void HostState::report_error(const std::string& where, const std::string& message) const {
    // This share keeps the function alive during the call, even if `sink` is reassigned.
    EventSink copy = sink;
    if (copy && *copy) (*copy)(DriverErrorEvent{where, message});
}

void HostState::abort_all() {
    auto drain = [](auto& map) {
        // Emptied before aborting, so an abort() that reaches the map can't disturb the loop.
        auto taken = std::move(map);
        map.clear();
        for (auto& [id, object] : taken)
            if (object) object->abort();
    };
    drain(timers);
    udp.abort_all();
    ws.abort_all();
    tls.abort_all();
    ssh.abort_all();
    drain(coap_sessions);
    coap_requests.clear();
    drain(exec);
    drain(fetches);
    if (http_pool) http_pool->close_all();
    tcp_write_slot->take();
}

}  // namespace vorn
