// Node-style error codes and messages for the network modules. Drivers are written against
// Node's networking API and look at its codes ("ECONNREFUSED") and wording ("self-signed
// certificate"); these four pure functions turn the platform's failures into those texts.
#pragma once

#include <boost/system/error_code.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// The Node code of a failed connect, read or write on a stream (TCP, TLS, WebSocket, SSH, DTLS).
// A failed host-name resolution gives "ENOTFOUND"; anything without a code of its own "EIO".
// `text` is searched for the resolver's wording when the kind has no code; empty means ec.message().
const char* net_error_code(const boost::system::error_code& ec, std::string_view text = {});

// The Node code of a failed UDP bind, send, receive or broadcast-flag change. By kind only.
const char* io_error_code(const boost::system::error_code& ec);

// Node's wording for a failed TLS handshake (or set-up after the TCP connect), from the failure's
// text; a text it doesn't recognise comes back unchanged.
std::string tls_error_message(std::string_view failure_text);

// One link of an HTTP client failure: its text, and its kind when it is an I/O failure.
struct FailureLink {
    std::string text;
    std::optional<boost::system::error_code> io;
};

// A failure of the HTTP client as the fetch module sees it.
struct HttpClientFailure {
    FailureLink failure;               // the failure itself
    std::vector<FailureLink> causes;   // what it wraps, outermost first
    std::optional<std::string> url;    // the request's URL when known
    bool connecting = false;           // it failed while connecting
    bool timed_out = false;            // it is a time-out
};

// Node's wording for a failed HTTP request: "connect ECONNREFUSED host:port",
// "getaddrinfo ENOTFOUND host", "read ECONNRESET", ... or the joined failure texts.
std::string node_error_message(const HttpClientFailure& failure);

}  // namespace vorn
