// Inside the HTTP client: the steps of one request's coroutine, shared by the files that hold
// them. http_request.cpp runs a request (its redirects and the connection each hop uses),
// http_connect.cpp opens a connection (TCP, CONNECT tunnel, TLS), http_exchange.cpp sends the
// request on it and reads the response. Failures travel as `Failed` to the one catch in run().
// Not for use outside runtime/fetch/.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/url/url.hpp>

#include <memory>
#include <optional>
#include <string>

#include "runtime/fetch/http_client.hpp"
#include "runtime/fetch/http_pool.hpp"
#include "runtime/fetch/http_target.hpp"
#include "runtime/net_errors.hpp"

namespace vorn::fetch {

// Awaited operations hand back their error code instead of throwing it.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// A request failure on its way to Node's words.
struct Failed {
    HttpClientFailure failure;
};

[[noreturn]] void fail_connect(const std::string& url, std::string text, std::optional<boost::system::error_code> io,
                               bool timed_out = false);
[[noreturn]] void fail_request(const std::string& url, std::string text,
                               std::optional<boost::system::error_code> io = {});
[[noreturn]] void fail_redirect(const std::string& url, std::string text);

// The request's coroutine: connect (directly, through an HTTP proxy, or through a CONNECT tunnel),
// TLS for https, send, read the head, follow redirects, then answer pulls with body chunks.
struct RequestRun {
    using Self = std::shared_ptr<HttpRequest>;
    template <class T>
    using Awaitable = boost::asio::awaitable<T>;

    struct Outcome {
        std::optional<boost::urls::url> redirect;  // set when the response was a redirect to follow
        bool stale = false;  // a reused connection that the server had closed; nothing was sent back
    };

    // The connection a request runs on, and the pool key it goes back under once its response was read whole.
    struct Lease {
        std::unique_ptr<Connection> connection;
        std::string key;  // empty: never pooled
        bool reused = false;
    };

    // http_request.cpp: the run, its redirects, the connection for each hop.
    static Awaitable<void> run(Self self);
    static void post_head_failure(HttpRequest& req, std::string message);
    static void post_chunk(HttpRequest& req, FetchChunkEvent event);
    static Awaitable<void> follow(Self self);
    static void apply_redirect(HttpRequest& req, const boost::urls::url& from, const boost::urls::url& to);
    static Awaitable<Outcome> connect_and_exchange(Self self, const boost::urls::url& url, Target target);

    // http_connect.cpp: a new connection to the target, or to the proxy on the route.
    static Awaitable<void> open_connection(Self self, Connection& connection, const std::string& url_text,
                                           const Target& target, const std::optional<boost::urls::url>& proxy);
    static Awaitable<void> connect_tcp(Self self, boost::beast::tcp_stream& stream, const std::string& url_text,
                                       const Target& via, boost::asio::steady_timer::time_point deadline);
    static Awaitable<void> open_tunnel(Self self, boost::beast::tcp_stream& stream, const std::string& url_text,
                                       const Target& target, const boost::urls::url& proxy);

    // http_exchange.cpp: one request and its response on the leased connection.
    static Awaitable<Outcome> exchange_on(Self self, Lease& lease, const boost::urls::url& url, const Target& target,
                                          const std::string& request_target,
                                          const std::optional<std::string>& proxy_auth);
    template <class Stream>
    static Awaitable<Outcome> exchange(Self self, Stream& stream, Lease& lease, const boost::urls::url& url,
                                       const Target& target, const std::string& request_target,
                                       const std::optional<std::string>& proxy_auth);
    template <class Stream, class Parser>
    static Awaitable<void> pump_body(Self self, Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                                     Lease& lease, const std::string& url_text);
    template <class Stream, class Parser>
    static Awaitable<std::pair<boost::system::error_code, std::size_t>> read_body_some(
        Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser, std::vector<std::uint8_t>& sink);
    template <class Stream, class Parser>
    static Awaitable<void> drain_redirect(Self self, Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                                          Lease& lease);
    template <class Parser>
    static void release(HttpRequest& req, Lease& lease, const Parser& parser, const boost::beast::flat_buffer& buffer);
};

}  // namespace vorn::fetch
