// Opening a connection for a request: the name lookup, the TCP connect (to the target, or to
// the proxy on its route), the CONNECT tunnel for https through a proxy, and the TLS handshake
// for https. One deadline covers all of them; each failure is worded as Node's connect errors.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "runtime/fetch/http_request_run.hpp"
#include "runtime/tcp/resolve_until.hpp"

namespace vorn::fetch {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

// Connects (directly or to the proxy), opens the tunnel for https through a proxy, and runs
// the TLS handshake for https.
asio::awaitable<void> RequestRun::open_connection(Self self, Connection& connection, const std::string& url_text,
                                                  const Target& target, const std::optional<urls::url>& proxy) {
    const ClientSettings& settings = self->client_->settings();
    self->close_connection_ = [c = &connection] { c->close(); };
    beast::tcp_stream& stream = *connection.plain;
    // One deadline for the name lookup, the TCP connect, the tunnel and the handshake.
    auto deadline = asio::steady_timer::clock_type::now() + settings.connect_timeout;
    stream.expires_at(deadline);
    Target via = proxy ? target_of(*proxy) : target;
    co_await connect_tcp(self, stream, url_text, via, deadline);
    if (self->cancelled_) co_return;
    if (proxy && target.tls()) co_await open_tunnel(self, stream, url_text, target, *proxy);
    if (self->cancelled_) co_return;
    if (!target.tls()) {
        stream.expires_never();
        co_return;
    }

    const auto& tls_config = *settings.tls;
    connection.tls.emplace(std::move(stream), tls_config.context());
    connection.plain.reset();
    auto& tls = *connection.tls;
    std::string prepared = tls::prepare_tls_stream(tls, tls_config, target.host);
    if (!prepared.empty()) fail_connect(url_text, prepared, std::nullopt);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (self->cancelled_) co_return;
    if (hec) {
        bool timed_out = hec == beast::error::timeout;
        std::optional<boost::system::error_code> io;
        if (hec.category() != asio::error::get_ssl_category()) io = hec;
        fail_connect(url_text, timed_out ? "operation timed out" : tls::tls_stream_failure_text(tls, hec), io, timed_out);
    }
    beast::get_lowest_layer(tls).expires_never();
}

asio::awaitable<void> RequestRun::connect_tcp(Self self, beast::tcp_stream& stream, const std::string& url_text,
                                              const Target& via, asio::steady_timer::time_point deadline) {
    auto [rec, endpoints] = co_await async_resolve_until(self->io_.get_executor(), via.host, std::to_string(via.port), deadline, kTuple);
    if (self->cancelled_) co_return;
    if (rec == beast::error::timeout) fail_connect(url_text, "operation timed out", rec, true);
    if (rec) fail_connect(url_text, "dns error: failed to lookup address information: " + rec.message(), rec);
    auto [cec, endpoint] = co_await stream.async_connect(endpoints, kTuple);
    (void)endpoint;
    if (self->cancelled_) co_return;
    if (cec) {
        bool timed_out = cec == beast::error::timeout;
        fail_connect(url_text, timed_out ? "operation timed out" : cec.message(), cec, timed_out);
    }
    stream.socket().set_option(tcp::no_delay(true));
}

asio::awaitable<void> RequestRun::open_tunnel(Self self, beast::tcp_stream& stream, const std::string& url_text,
                                              const Target& target, const urls::url& proxy) {
    std::string authority = (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) + ":" +
                            std::to_string(target.port);
    bhttp::request<bhttp::empty_body> connect{bhttp::verb::connect, authority, 11};
    connect.set(bhttp::field::host, authority);
    if (proxy.has_userinfo()) connect.set(bhttp::field::proxy_authorization, basic_credentials(proxy));
    auto [wec, written] = co_await bhttp::async_write(stream, connect, kTuple);
    (void)written;
    if (self->cancelled_) co_return;
    if (wec) fail_connect(url_text, wec.message(), wec, wec == beast::error::timeout);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::empty_body> reply;
    reply.skip(true);  // a tunnel's 200 has no body
    auto [rec, read] = co_await bhttp::async_read_header(stream, buffer, reply, kTuple);
    (void)read;
    if (self->cancelled_) co_return;
    if (rec) fail_connect(url_text, rec.message(), rec, rec == beast::error::timeout);
    unsigned status = reply.get().result_int();
    if (status / 100 != 2) fail_connect(url_text, "unsuccessful tunnel (" + std::to_string(status) + ")", std::nullopt);
}

}  // namespace vorn::fetch
