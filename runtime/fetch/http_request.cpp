// One request's run: the checks before it starts, the redirects it follows (and what each hop
// keeps of the method, body and credentials), which connection each hop uses (an idle pooled one,
// or a new one), and the one place where a failure becomes the head or chunk the fetch module sees.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdint>

#include "runtime/fetch/http_request_run.hpp"

namespace vorn::fetch {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace urls = boost::urls;

namespace {

// Where a connection may be reused: the same origin through the same proxy, and for https the
// same TLS configuration, so a connection made without verification never serves a verifying client.
std::string pool_key(const Target& target, const std::string& proxy, const ClientSettings& settings) {
    std::string key = target.scheme + "://" + target.host + ":" + std::to_string(target.port) + " via " + proxy;
    if (target.tls()) {
        key += settings.tls->verify() ? " verified " : " unverified ";
        key += std::to_string(reinterpret_cast<std::uintptr_t>(settings.tls.get()));
    }
    return key;
}

// A request that says "Connection: close" gets a connection of its own, closed after it.
bool asks_to_close(const std::vector<std::pair<std::string, std::string>>& headers) {
    return std::any_of(headers.begin(), headers.end(),
                       [](const auto& h) { return beast::iequals(h.first, "connection") && ascii_lower(h.second).find("close") != std::string::npos; });
}

// A user and password written into the address ("http://user:pass@host/") are the request's
// Basic login, as a browser takes them; an Authorization header given by the caller wins. The
// address goes on without them, so no error text or reported URL carries the password.
void take_login_from_address(RequestSpec& spec, urls::url& url) {
    if (!url.has_userinfo()) return;
    bool has_authorization = std::any_of(spec.headers.begin(), spec.headers.end(),
                                         [](const auto& h) { return beast::iequals(h.first, "authorization"); });
    if (!has_authorization && !url.user().empty()) spec.headers.emplace_back("Authorization", basic_credentials(url));
    url.remove_userinfo();
    spec.url = std::string(url.buffer());
}

}  // namespace

[[noreturn]] void fail_connect(const std::string& url, std::string text, std::optional<boost::system::error_code> io,
                               bool timed_out) {
    HttpClientFailure f;
    f.failure = {"error sending request for url (" + url + ")", std::nullopt};
    f.causes = {{"client error (Connect)", std::nullopt}, {std::move(text), io}};
    f.url = url;
    f.connecting = true;
    f.timed_out = timed_out;
    throw Failed{std::move(f)};
}

[[noreturn]] void fail_request(const std::string& url, std::string text, std::optional<boost::system::error_code> io) {
    HttpClientFailure f;
    f.failure = {"error sending request for url (" + url + ")", std::nullopt};
    f.causes = {{std::move(text), io}};
    f.url = url;
    f.timed_out = io && *io == beast::error::timeout;
    throw Failed{std::move(f)};
}

[[noreturn]] void fail_redirect(const std::string& url, std::string text) {
    HttpClientFailure f;
    f.failure = {"error following redirect for url (" + url + ")", std::nullopt};
    f.causes = {{std::move(text), std::nullopt}};
    f.url = url;
    throw Failed{std::move(f)};
}

asio::awaitable<void> RequestRun::run(Self self) {
    try {
        co_await follow(self);
    } catch (const Failed& failed) {
        post_head_failure(*self, node_error_message(failed.failure));
    } catch (const std::exception& e) {
        post_head_failure(*self, e.what());
    }
    self->close_connection_ = nullptr;
}

void RequestRun::post_head_failure(HttpRequest& req, std::string message) {
    if (req.cancelled_ || req.finished_) return;
    req.finished_ = true;
    req.on_head_(FetchHeadEvent{FetchFailure{std::move(message)}});
}

void RequestRun::post_chunk(HttpRequest& req, FetchChunkEvent event) {
    if (req.cancelled_ || req.finished_) return;
    if (event.is_final()) req.finished_ = true;
    req.on_chunk_(std::move(event));
}

asio::awaitable<void> RequestRun::follow(Self self) {
    const ClientSettings& settings = self->client_->settings();
    auto parsed = parse_request_url(self->spec_.url);
    if (parsed && parsed->buffer() != self->spec_.url) {  // the text needed easing
        // Read escaped, but written as Node writes a query: brackets, braces and bars go as they
        // are ("codes=[All]", which some devices want); only what a request line can't hold is
        // escaped.
        auto query = self->spec_.url.find('?');
        if (query != std::string::npos) {
            std::string written_query;
            for (unsigned char c : self->spec_.url.substr(query, self->spec_.url.find('#', query) - query)) {
                if (c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>') written_query.push_back(char(c));
                else written_query.append("%").append(1, "0123456789ABCDEF"[c >> 4]).append(1, "0123456789ABCDEF"[c & 0xF]);
            }
            std::string path(parsed->encoded_path());
            self->written_target_ = (path.empty() ? "/" : path) + written_query;
        }
    }
    if (!parsed) fail_request(self->spec_.url, "builder error: relative URL without a base or invalid URL");
    urls::url url(*parsed);
    take_login_from_address(self->spec_, url);
    for (unsigned redirects = 0;; ++redirects) {
        std::string url_text = std::string(url.buffer());
        Target target = target_of(url);
        if (target.scheme != "http" && target.scheme != "https") fail_request(url_text, "URL scheme is not allowed");
        if (target.host.empty()) fail_request(url_text, "builder error: empty host");
        for (const auto& [name, value] : self->spec_.headers) {
            if (!is_method_token(name)) fail_request(url_text, "builder error: invalid HTTP header name");
            if (!is_field_value(value)) fail_request(url_text, "builder error: invalid HTTP header value");
        }
        Outcome outcome = co_await connect_and_exchange(self, url, target);
        if (!outcome.redirect) co_return;
        if (redirects >= settings.max_redirects) fail_redirect(url_text, "too many redirects");
        apply_redirect(*self, url, *outcome.redirect);
        url = std::move(*outcome.redirect);
    }
}

// Fetch's redirect rules: POST becomes GET on 301/302, anything but GET/HEAD on 303, with the
// body and its headers dropped; a hop to another origin drops the credentials.
void RequestRun::apply_redirect(HttpRequest& req, const urls::url& from, const urls::url& to) {
    auto& spec = req.spec_;
    auto drop = [&spec](std::initializer_list<std::string_view> names) {
        std::erase_if(spec.headers, [&](const auto& h) {
            return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return beast::iequals(h.first, n); });
        });
    };
    unsigned status = req.last_status_;
    bool to_get = ((status == 301 || status == 302) && spec.method == "POST") ||
                  (status == 303 && spec.method != "GET" && spec.method != "HEAD");
    if (to_get) {
        spec.method = "GET";
        spec.body.reset();
        spec.chunked = false;
        drop({"content-type", "content-length", "content-encoding", "content-language", "content-location",
              "transfer-encoding"});
    }
    if (!same_origin(from, to)) drop({"authorization", "cookie", "proxy-authorization"});
    req.written_target_.clear();
}

asio::awaitable<RequestRun::Outcome> RequestRun::connect_and_exchange(Self self, const urls::url& url, Target target) {
    const ClientSettings& settings = self->client_->settings();
    std::string url_text = std::string(url.buffer());
    auto route = route_to(settings.proxies, url, target);
    // The text never names the proxy URL, which may hold a password.
    if (!route) fail_connect(url_text, "unsupported proxy URL", std::nullopt);
    if (!self->written_target_.empty() && !route->proxy) route->request_target = self->written_target_;

    // The closer points into this frame: cleared whenever this function is left.
    struct ClearCloser {
        HttpRequest& req;
        ~ClearCloser() { req.close_connection_ = nullptr; }
    } clear_closer{*self};
    if (self->cancelled_) co_return Outcome{};
    Lease lease;
    // A CONNECT tunnel is opened for its one request; everything else may take an idle connection.
    if (settings.pool && !route->tunnel && !asks_to_close(self->spec_.headers)) {
        lease.key = pool_key(target, route->proxy_text, settings);
        lease.connection = settings.pool->take(lease.key);
        lease.reused = lease.connection != nullptr;
    }
    if (lease.reused) {
        Outcome outcome = co_await exchange_on(self, lease, url, target, route->request_target, route->proxy_auth);
        if (!outcome.stale) co_return outcome;
        // The server closed it while it sat idle and answered nothing: once more on a new one.
        lease.reused = false;
    }
    lease.connection = std::make_unique<Connection>(self->io_);
    co_await open_connection(self, *lease.connection, url_text, target, route->proxy);
    if (self->cancelled_) co_return Outcome{};
    Outcome outcome = co_await exchange_on(self, lease, url, target, route->request_target, route->proxy_auth);
    co_return outcome;
}

HttpRequest::HttpRequest(asio::io_context& io, std::shared_ptr<const HttpClient> client, RequestSpec spec,
                         HeadHandler on_head, ChunkHandler on_chunk)
    : io_(io),
      client_(std::move(client)),
      spec_(std::move(spec)),
      on_head_(std::move(on_head)),
      on_chunk_(std::move(on_chunk)),
      wake_(io) {}

std::shared_ptr<HttpRequest> HttpRequest::start(asio::io_context& io, std::shared_ptr<const HttpClient> client,
                                                RequestSpec spec, HeadHandler on_head, ChunkHandler on_chunk) {
    auto request = std::make_shared<HttpRequest>(io, std::move(client), std::move(spec), std::move(on_head), std::move(on_chunk));
    auto run = RequestRun::run(request);
    asio::co_spawn(io, std::move(run), asio::detached);
    return request;
}

void HttpRequest::pull() {
    if (finished_ || cancelled_) return;
    ++pulls_;
    wake_.cancel();
}

void HttpRequest::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    finished_ = true;
    wake_.cancel();
    if (close_connection_) close_connection_();
}

}  // namespace vorn::fetch
