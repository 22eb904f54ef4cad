// One request and its response on a connection: the request head (our framing, never the
// caller's), the body, the response head (skipping informational ones), a redirect's own body
// drained so the connection can carry the next hop, then the body pumped one chunk per pull.
// A connection goes back to the pool once its response was read whole.
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdio>
#include <span>

#include "runtime/fetch/http_request_run.hpp"
#include "runtime/host/encoding.hpp"

namespace vorn::fetch {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace urls = boost::urls;

namespace {

constexpr std::size_t kChunkSize = 65536;            // one socket read buffer, at most one chunk per pull
constexpr std::uint32_t kHeaderLimit = 64 * 1024;    // response head; devices rarely send more than a few KiB
constexpr std::size_t kRedirectDrainLimit = 64 * 1024;  // a redirect's body worth reading to keep its connection
constexpr std::chrono::seconds kRedirectDrainTime{1};

std::string body_failure_message(const std::string& url, const boost::system::error_code& ec) {
    HttpClientFailure f;
    f.failure = {"error decoding response body", std::nullopt};
    f.causes = {{ec.message(), ec}};
    f.url = url;
    return node_error_message(f);
}

// Response headers grouped as the HTTP library's map keeps them: names in order of first
// appearance, each with all its values in arrival order; values as lossy UTF-8.
std::vector<std::pair<std::string, std::string>> grouped_headers(const bhttp::fields& fields) {
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const auto& field : fields) {
        std::string name = ascii_lower(field.name_string());
        auto raw = field.value();
        std::string value = encoding::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == name; });
        if (it == groups.end()) groups.push_back({std::move(name), {std::move(value)}});
        else it->second.push_back(std::move(value));
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [name, values] : groups)
        for (auto& value : values) out.emplace_back(name, std::move(value));
    return out;
}

// Methods a server may receive twice with the effect of once.
bool is_idempotent(const std::string& method) {
    for (const char* m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
        if (method == m) return true;
    return false;
}

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string reason_phrase(unsigned status) {
    // The registered status codes and their standard phrases; the server's own phrase is never used.
    static const std::pair<unsigned, const char*> kPhrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
        {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"},
        {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
        {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : kPhrases)
        if (code == status) return phrase;
    return {};
}

// Back to the pool once the whole response was read and neither side asked to close; a
// cancelled or cut response never gets here, so its connection closes with the request.
template <class Parser>
void RequestRun::release(HttpRequest& req, Lease& lease, const Parser& parser, const beast::flat_buffer& buffer) {
    const auto& pool = req.client_->settings().pool;
    if (!pool || !lease.connection || lease.key.empty() || req.cancelled_) return;
    if (!parser.is_done() || !parser.keep_alive() || buffer.size() != 0) return;
    // After a switch of protocols or a CONNECT the bytes are no longer HTTP.
    if (parser.get().result_int() == 101 || req.spec_.method == "CONNECT") return;
    req.close_connection_ = nullptr;
    pool->put(lease.key, std::move(lease.connection));
}

// Reads what the connection has of the body into `sink`: the failure (a full sink is none) and
// how many bytes of body landed there.
template <class Stream, class Parser>
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> RequestRun::read_body_some(
    Stream& stream, beast::flat_buffer& buffer, Parser& parser, std::vector<std::uint8_t>& sink) {
    auto& body = parser.get().body();
    body.data = sink.data();
    body.size = sink.size();
    body.more = true;
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
    (void)n;
    if (ec == bhttp::error::need_buffer) ec = {};
    co_return std::pair{ec, sink.size() - parser.get().body().size};
}

// A redirect's own body is read and dropped so that its connection can carry the next hop; a
// large or slow one isn't worth waiting for, and its connection just closes.
template <class Stream, class Parser>
asio::awaitable<void> RequestRun::drain_redirect(Self self, Stream& stream, beast::flat_buffer& buffer,
                                                 Parser& parser, Lease& lease) {
    std::vector<std::uint8_t> sink(kChunkSize);
    std::size_t left = kRedirectDrainLimit;
    beast::get_lowest_layer(stream).expires_after(kRedirectDrainTime);
    while (!parser.is_done()) {
        auto [ec, got] = co_await read_body_some(stream, buffer, parser, sink);
        if (self->cancelled_ || ec || got > left) co_return;
        left -= got;
    }
    beast::get_lowest_layer(stream).expires_never();
    release(*self, lease, parser, buffer);
}

template <class Stream>
asio::awaitable<RequestRun::Outcome> RequestRun::exchange(Self self, Stream& stream, Lease& lease,
                                                          const urls::url& url, const Target& target,
                                                          const std::string& request_target,
                                                          const std::optional<std::string>& proxy_auth) {
    const auto& spec = self->spec_;
    std::string url_text = std::string(url.buffer());

    bhttp::request<bhttp::empty_body> req;
    req.method_string(spec.method);
    req.target(request_target);
    req.version(11);
    bool has_host = std::any_of(spec.headers.begin(), spec.headers.end(), [](const auto& h) { return beast::iequals(h.first, "host"); });
    bool has_accept = std::any_of(spec.headers.begin(), spec.headers.end(), [](const auto& h) { return beast::iequals(h.first, "accept"); });
    if (!has_host) req.set(bhttp::field::host, target.host_header);
    for (const auto& [name, value] : spec.headers) req.insert(name, value);
    if (!has_accept) req.set(bhttp::field::accept, "*/*");
    if (proxy_auth) req.set(bhttp::field::proxy_authorization, *proxy_auth);
    // Framing is ours: the body's real length, or chunked, never a caller's stale value.
    req.erase(bhttp::field::content_length);
    req.erase(bhttp::field::transfer_encoding);
    std::string framed_body;
    if (spec.body && spec.chunked) {
        req.set(bhttp::field::transfer_encoding, "chunked");
        if (!spec.body->empty()) {
            char size[20];
            std::snprintf(size, sizeof size, "%zx\r\n", spec.body->size());
            framed_body = size;
            framed_body.append(spec.body->begin(), spec.body->end());
            framed_body += "\r\n";
        }
        framed_body += "0\r\n\r\n";
    } else if (spec.body) {
        req.content_length(spec.body->size());
        framed_body.assign(spec.body->begin(), spec.body->end());
    }

    bhttp::request_serializer<bhttp::empty_body> serializer(req);
    auto [wec, wn] = co_await bhttp::async_write_header(stream, serializer, kTuple);
    (void)wn;
    if (self->cancelled_) co_return Outcome{};
    if (wec && lease.reused) co_return Outcome{std::nullopt, true};
    if (wec) fail_request(url_text, wec.message(), wec);
    if (!framed_body.empty()) {
        auto [bec, bn] = co_await asio::async_write(stream, asio::buffer(framed_body), kTuple);
        (void)bn;
        if (self->cancelled_) co_return Outcome{};
        if (bec && lease.reused) co_return Outcome{std::nullopt, true};
        if (bec) fail_request(url_text, bec.message(), bec);
    }

    beast::flat_buffer buffer;
    buffer.reserve(kChunkSize);  // Beast reads as much as the buffer has room for: one chunk per read
    std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
    for (bool first = true;; first = false) {  // informational responses (100 Continue and the like) come before the real one
        parser.emplace();
        parser->body_limit(boost::none);
        parser->header_limit(kHeaderLimit);
        if (spec.method == "HEAD") parser->skip(true);
        auto [rec, rn] = co_await bhttp::async_read_header(stream, buffer, *parser, kTuple);
        (void)rn;
        if (self->cancelled_) co_return Outcome{};
        // Not one byte of an answer on a reused connection: the server had closed it while idle.
        // Only a request that may safely run twice is sent again: the server may have acted on
        // a POST before it closed (a relay toggled twice is worse than one error).
        if (rec && lease.reused && first && !parser->got_some() && is_idempotent(spec.method))
            co_return Outcome{std::nullopt, true};
        if (rec) {
            std::string text = rec == bhttp::error::end_of_stream ? "connection closed before message completed" : rec.message();
            fail_request(url_text, text, rec);
        }
        unsigned status = parser->get().result_int();
        if (status < 100 || status > 199 || status == 101) break;
    }

    const auto& head = parser->get();
    unsigned status = head.result_int();
    self->last_status_ = status;
    if (self->client_->settings().max_redirects > 0 && is_redirect(status)) {
        auto location = head.find(bhttp::field::location);
        if (location != head.end()) {
            auto reference = urls::parse_uri_reference(location->value());
            urls::url next;
            if (!reference || !urls::resolve(url, *reference, next))
                fail_redirect(url_text, "invalid redirect location");
            auto scheme = ascii_lower(next.scheme());
            if (scheme != "http" && scheme != "https") fail_redirect(url_text, "redirect to a URL that is not http or https");
            co_await drain_redirect(self, stream, buffer, *parser, lease);
            if (self->cancelled_) co_return Outcome{};
            co_return Outcome{std::move(next)};
        }
    }

    if (self->cancelled_) co_return Outcome{};
    FetchResponseHead response;
    response.status = static_cast<std::uint16_t>(status);
    response.status_text = reason_phrase(status);
    response.headers = grouped_headers(head.base());
    response.url = normalized_text(url);
    release(*self, lease, *parser, buffer);  // no body (HEAD, 204, 304) or an empty one: free at once
    self->on_head_(FetchHeadEvent{std::move(response)});

    co_await pump_body(self, stream, buffer, *parser, lease, url_text);
    co_return Outcome{};
}

template <class Stream, class Parser>
asio::awaitable<void> RequestRun::pump_body(Self self, Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                            Lease& lease, const std::string& url_text) {
    std::vector<std::uint8_t> chunk(kChunkSize);
    for (;;) {
        while (self->pulls_ == 0) {
            if (self->cancelled_) co_return;
            self->wake_.expires_at(asio::steady_timer::time_point::max());
            auto [ec] = co_await self->wake_.async_wait(kTuple);
            (void)ec;
        }
        if (self->cancelled_) co_return;
        --self->pulls_;
        // Read until one piece of body data, the end, or a failure (trailers are skipped).
        for (;;) {
            if (parser.is_done()) {
                post_chunk(*self, FetchChunkEvent{FetchBodyEnd{}});
                co_return;
            }
            auto [ec, got] = co_await read_body_some(stream, buffer, parser, chunk);
            if (self->cancelled_) co_return;
            if (ec) {
                post_chunk(*self, FetchChunkEvent{FetchFailure{body_failure_message(url_text, ec)}});
                co_return;
            }
            // The stream is not touched once the connection went back to the pool: is_done() holds.
            release(*self, lease, parser, buffer);
            if (got > 0) {
                post_chunk(*self, FetchChunkEvent{std::vector<std::uint8_t>(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got))});
                break;
            }
        }
    }
}

asio::awaitable<RequestRun::Outcome> RequestRun::exchange_on(Self self, Lease& lease, const urls::url& url,
                                                             const Target& target, const std::string& request_target,
                                                             const std::optional<std::string>& proxy_auth) {
    Connection& connection = *lease.connection;
    self->close_connection_ = [c = &connection] { c->close(); };
    if (connection.tls) {
        Outcome outcome = co_await exchange(self, *connection.tls, lease, url, target, request_target, proxy_auth);
        co_return outcome;
    }
    Outcome outcome = co_await exchange(self, *connection.plain, lease, url, target, request_target, proxy_auth);
    co_return outcome;
}

}  // namespace vorn::fetch
