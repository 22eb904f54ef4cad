// The HTTP/1.1 client under fetch and the http/https modules, on Beast over plain TCP or Asio's
// OpenSSL streams, running on the driver thread's io_context. One request at a time per
// connection; the response body is read only when asked for (one chunk per pull), so a slow
// driver holds the connection back instead of buffering the body.
//
// Engine-independent: results go to two callbacks (head, then chunks), which the fetch module
// turns into FetchHead / FetchChunk messages. Its pieces: http_target (where a request goes,
// which proxy), http_connect (TCP, CONNECT tunnel, TLS), http_request (one request's run:
// redirects, which connection) and http_exchange (send, read the head, pump the body).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/fetch/fetch_event.hpp"
#include "runtime/fetch/http_target.hpp"
#include "runtime/tls/tls_config.hpp"

namespace vorn::fetch {

class ConnectionPool;

struct ClientSettings {
    std::chrono::milliseconds connect_timeout{10000};  // TCP connect, proxy tunnel and TLS handshake
    unsigned max_redirects = 10;                         // 0: a 3xx response is returned as it is
    std::shared_ptr<const tls::TlsClientConfig> tls;
    ProxySettings proxies;
    std::shared_ptr<ConnectionPool> pool;  // idle keep-alive connections to reuse; null: one connection per request
};

// A client is its settings. Connections come from its pool when it has one, else one per request.
class HttpClient {
public:
    explicit HttpClient(ClientSettings settings) : settings_(std::move(settings)) {}
    const ClientSettings& settings() const { return settings_; }

private:
    ClientSettings settings_;
};

struct RequestSpec {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // in order; a repeated name gives one line each
    std::optional<std::vector<std::uint8_t>> body;             // absent: no body at all
    bool chunked = false;                                      // send the body with chunked transfer coding
};

// One request: sends, posts the head, then answers pulls with chunks until the end or a failure.
class HttpRequest : public std::enable_shared_from_this<HttpRequest> {
public:
    using HeadHandler = std::function<void(FetchHeadEvent)>;
    using ChunkHandler = std::function<void(FetchChunkEvent)>;

    static std::shared_ptr<HttpRequest> start(boost::asio::io_context& io, std::shared_ptr<const HttpClient> client,
                                              RequestSpec spec, HeadHandler on_head, ChunkHandler on_chunk);

    // Asks for the next body chunk. Ignored once the request ended.
    void pull();
    // Ends the request at once and drops its connection; no handler is called afterwards.
    void cancel();
    // True once the last message was posted (failure head, end or failure chunk) or after cancel.
    bool finished() const { return finished_; }

    // Use start().
    HttpRequest(boost::asio::io_context& io, std::shared_ptr<const HttpClient> client, RequestSpec spec,
                HeadHandler on_head, ChunkHandler on_chunk);

private:
    friend struct RequestRun;
    boost::asio::io_context& io_;
    std::shared_ptr<const HttpClient> client_;
    RequestSpec spec_;
    HeadHandler on_head_;
    ChunkHandler on_chunk_;
    boost::asio::steady_timer wake_;
    unsigned pulls_ = 0;
    unsigned last_status_ = 0;  // of the latest response head, for the redirect rules
    std::string written_target_;  // the first hop's path and query as written, when the URL needed easing
    bool cancelled_ = false;
    bool finished_ = false;
    std::function<void()> close_connection_;  // closes the socket in use, set while one is open
};

// The standard reason phrase of a status code, "" for a code without one.
std::string reason_phrase(unsigned status);

}  // namespace vorn::fetch
