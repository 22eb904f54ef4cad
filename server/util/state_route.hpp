// A route whose handler is a plain function of the shared state it works on and the request: the
// route tables list such functions, each bound to the same state.
#pragma once

#include <memory>
#include <utility>

#include "server/http/http_types.hpp"

namespace vorn {

template <class State>
using StateHandler = boost::asio::awaitable<http::Response> (*)(std::shared_ptr<State>, http::RequestContext&);

// A plain route with the usual body limit.
template <class State>
http::Route state_route(http::Verb method, const char* pattern, std::shared_ptr<State> state,
                        StateHandler<State> handler) {
    http::Route route;
    route.method = method;
    route.pattern = pattern;
    route.handler = [state = std::move(state), handler](http::RequestContext& ctx) { return handler(state, ctx); };
    return route;
}

}  // namespace vorn
