// The push request of RFC 8030 over HTTPS: one POST on a fresh connection, with one deadline for the
// lookup, connect, TLS handshake, sending and the response head.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "runtime/tls/tls_config.hpp"
#include "server/push/base64url.hpp"
#include "server/push/push_endpoint.hpp"

namespace vorn {

struct PushAnswer {
    unsigned status = 0;  // the response's status, 0 when none came
    std::string error;    // why none came
};

// Runs on the caller's executor, which must be a strand (or single-threaded): the stream's timer and
// its socket share it. Connects only when every address the host's lookup gives is public (or,
// with `allow_loopback`, which only tests set, loopback).
boost::asio::awaitable<PushAnswer> send_push_request(const tls::TlsClientConfig& tls, const PushEndpoint& endpoint,
                                                     std::string authorization, Bytes body,
                                                     std::chrono::milliseconds limit, bool allow_loopback);

}  // namespace vorn
