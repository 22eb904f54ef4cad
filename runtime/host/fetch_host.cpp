// HTTP requests of fetch and the http/https modules: placeholders that throw until the module lands.
#include "runtime/host/host_module.hpp"

namespace vorn {

void define_fetch(HostTable& table, const HostStatePtr&) {
    table.add("fetch", not_available_yet("fetch"));
    table.add("fetchPull", not_available_yet("fetchPull"));
    table.add("fetchCancel", not_available_yet("fetchCancel"));
}

std::optional<std::string> setup_fetch_client(HostState&) { return std::nullopt; }

// No request is ever made yet, so no message arrives.
void dispatch_fetch_head(HostState&, VornCalls&, FetchHeadMsg&) {}
void dispatch_fetch_chunk(HostState&, VornCalls&, FetchChunkMsg&) {}

}  // namespace vorn
