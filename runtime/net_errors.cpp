/*
 * Maps failures to Node's codes and wordings from two sources: the error code, reduced to an errno
 * value where it has one, and the failure text, searched for known phrases. For an HTTP failure
 * the links are tried from the outermost inwards until one yields a code more telling than "EIO".
 * Nothing here keeps state, and the returned char pointers are string literals, valid for the life
 * of the process.
 */
#include "runtime/net_errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/url/parse.hpp>

#include <cerrno>

namespace vorn {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The errno value behind a platform failure, or 0 when it is none (resolver, TLS, end of stream).
int errno_of(const boost::system::error_code& ec) {
    if (!ec) return 0;
    // Brings system-category codes to the generic category, so that one set of errno constants
    // matches both. Codes that have no such counterpart keep their own category.
    auto condition = ec.default_error_condition();
    return condition.category() == boost::system::generic_category() ? condition.value() : 0;
}

// The resolver reports through categories of its own on Linux; those are the lookup failures.
bool is_lookup_failure(const boost::system::error_code& ec) {
    return ec && (ec.category() == boost::asio::error::get_netdb_category() ||
                  ec.category() == boost::asio::error::get_addrinfo_category());
}

}  // namespace

const char* net_error_code(const boost::system::error_code& ec, std::string_view text) {
    switch (errno_of(ec)) {
        case ECONNREFUSED: return "ECONNREFUSED";
        case ECONNRESET: return "ECONNRESET";
        case EHOSTUNREACH: return "EHOSTUNREACH";
        case ENETUNREACH: return "ENETUNREACH";
        case EADDRNOTAVAIL: return "EADDRNOTAVAIL";
        case EPIPE: return "EPIPE";
        case ETIMEDOUT: return "ETIMEDOUT";
        default: break;
    }
    if (is_lookup_failure(ec)) return "ENOTFOUND";
    // Declared outside the block because `text` is only a view: a string local to the block would
    // be gone before the searches below read it.
    std::string own;
    if (text.empty() && ec) {
        own = ec.message();
        text = own;
    }
    // Catches lookup failures that can be told only by their wording.
    if (contains(text, "failed to lookup address") || contains(text, "nodename nor servname")) return "ENOTFOUND";
    return "EIO";
}

// Not interchangeable with net_error_code(): permission, address-in-use and invalid-argument
// errors have codes here, while ECONNRESET, EPIPE, ETIMEDOUT and failed lookups all become "EIO".
const char* io_error_code(const boost::system::error_code& ec) {
    switch (errno_of(ec)) {
        case EACCES:
        case EPERM: return "EACCES";
        case ECONNREFUSED: return "ECONNREFUSED";
        case EHOSTUNREACH: return "EHOSTUNREACH";
        case ENETUNREACH: return "ENETUNREACH";
        case EADDRINUSE: return "EADDRINUSE";
        case EADDRNOTAVAIL: return "EADDRNOTAVAIL";
        case EINVAL: return "EINVAL";
        default: return "EIO";
    }
}

std::string tls_error_message(std::string_view text) {
    // Checked in this order: a text naming two failures gets the first one's wording.
    if (contains(text, "self-signed certificate") || contains(text, "self signed certificate"))
        return "self-signed certificate";
    if (contains(text, "UnknownIssuer") || contains(text, "unable to get local issuer certificate") ||
        contains(text, "unable to get issuer certificate") || contains(text, "unable to verify the first certificate"))
        return "unable to verify the first certificate";
    if (contains(text, "NotValidForName") || contains(text, "hostname mismatch") ||
        contains(text, "IP address mismatch"))
        return "Hostname/IP does not match certificate's altnames (" + std::string(text) + ")";
    if (contains(text, "certificate has expired") || contains(text, "Expired")) return "certificate has expired";
    return std::string(text);
}

std::string node_error_message(const HttpClientFailure& failure) {
    // Joined as "outer: inner: innermost". It is searched for phrases first and is the answer when
    // nothing more precise is found.
    std::string joined = failure.failure.text;
    for (const auto& cause : failure.causes) joined += ": " + cause.text;

    std::string host;
    unsigned port = 0;
    // Without a URL that parses, the host stays empty and the port 0, so a refused connect reads
    // "connect ECONNREFUSED :0".
    if (failure.url) {
        if (auto url = boost::urls::parse_uri(*failure.url)) {
            host = url->encoded_host();
            if (url->has_port()) {
                port = url->port_number();
            } else {
                auto scheme = url->scheme();
                if (scheme == "http" || scheme == "ws") port = 80;
                else if (scheme == "https" || scheme == "wss") port = 443;
            }
        }
    }

    // The phrases are tried before the codes, because a lookup failure found by its code would
    // come out as "connect ENOTFOUND host:port" or "read ENOTFOUND".
    if (contains(joined, "self-signed certificate")) return "self-signed certificate";
    if (contains(joined, "dns error") || contains(joined, "failed to lookup address"))
        return "getaddrinfo ENOTFOUND " + host;

    auto io_code = [](const FailureLink& link) -> const char* {
        return link.io ? net_error_code(*link.io, link.text) : "EIO";
    };
    const char* code = io_code(failure.failure);
    // Stops at the outermost link with a code of its own: EIO, ECONNRESET, ETIMEDOUT gives
    // ECONNRESET. A link that is no I/O failure counts as "EIO" and is passed over.
    for (std::size_t i = 0; std::string_view(code) == "EIO" && i < failure.causes.size(); ++i)
        code = io_code(failure.causes[i]);
    if (std::string_view(code) != "EIO") {
        if (failure.connecting) return std::string("connect ") + code + " " + host + ":" + std::to_string(port);
        return std::string("read ") + code;
    }
    // Reached only when no link gave a code, so a specific error wins over the time-out flag.
    if (failure.timed_out) return "connect ETIMEDOUT " + host + ":" + std::to_string(port);
    return joined;
}

}  // namespace vorn
