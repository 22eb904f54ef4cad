// The intercom: named pages, presence, chat, signalling.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>

#include "common/async_queue.hpp"
#include "common/json.hpp"
#include "server/push/push_state.hpp"

namespace vorn {

struct CommState {
    std::shared_ptr<PushState> push;
};

// What a "/ws" socket hands to every comm call.
struct CommConnection {
    std::optional<std::string> id;        // assigned on the first request
    std::optional<std::string> identity;  // hashed session token, when signed in
    std::shared_ptr<AsyncQueue<std::string>> outbound;  // ready-made texts for this socket
};

std::shared_ptr<CommState> comm_state_load(std::shared_ptr<PushState> push);
void run_comm_ring_task(asio::io_context& io, std::shared_ptr<CommState> comm);

// Answers one request that carries a "requestId"; never fails towards the socket.
Json comm_dispatch(CommState& comm, CommConnection& connection, const Json& request);
void comm_disconnect(CommState& comm, CommConnection& connection);

}  // namespace vorn
