/*
 * Runs HTTP/1.1 requests as Asio coroutines and reports them through two callbacks, one for the
 * response head and one for body chunks. HttpRequest::start spawns RequestRun::run, whose follow
 * loop makes one connect_and_exchange per redirect hop, on an idle pooled connection or a new one.
 * Once the head is posted, pump_body reads the body at the pace of pull(). Failures before the
 * head are thrown as Failed and turned into a message in run. The coroutine and the public methods
 * share the request's flags, pull counter, wake timer and closer, so the code after a co_await
 * checks for cancellation before it goes on.
 */
#include "runtime/fetch/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "runtime/host/encoding.hpp"
#include "runtime/fetch/http_pool.hpp"
#include "runtime/net_errors.hpp"

namespace vorn::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kChunkSize = 65536;            // one socket read buffer, at most one chunk per pull
constexpr std::uint32_t kHeaderLimit = 64 * 1024;    // response head; devices rarely send more than a few KiB
// Makes awaited operations return their error code as the first element of a tuple instead of
// throwing, so the callers can check for cancellation before they look at the error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRedirectDrainLimit = 64 * 1024;  // a redirect's body worth reading to keep its connection
// Set once before the drain loop, so it limits the whole drain and not each read.
constexpr std::chrono::seconds kRedirectDrainTime{1};

// Resolves host and service, or fails with a time-out at the deadline. A lookup stuck in the
// system resolver can't be stopped (getaddrinfo blocks a worker thread); its late answer is dropped.
template <class Token>
auto async_resolve_until(asio::io_context& io, std::string host, std::string service,
                         asio::steady_timer::time_point deadline, Token&& token) {
    using Results = tcp::resolver::results_type;
    // Runs when the operation is awaited. The host, service and deadline come in as arguments
    // rather than captures, so they are owned by this call and don't depend on the frame that
    // asked for the lookup.
    auto initiate = [&io](auto handler, std::string host, std::string service, asio::steady_timer::time_point deadline) {
        using Handler = decltype(handler);
        // Whichever of the lookup and the timer ends first completes the handler.
        struct Race {
            Race(asio::io_context& io, Handler h) : resolver(io), timer(io), handler(std::move(h)) {}
            tcp::resolver resolver;
            asio::steady_timer timer;
            std::optional<Handler> handler;
            void finish(boost::system::error_code ec, Results results) {
                // The empty optional marks the race as decided, so the loser's call does nothing.
                // There is no lock: the two completions must not run at the same time.
                if (!handler) return;
                // Moved out and cleared before it is called, because calling it resumes the
                // waiting coroutine, and by then the race must already count as over.
                Handler h = std::move(*handler);
                handler.reset();
                timer.cancel();
                std::move(h)(ec, std::move(results));
            }
        };
        // Both completion lambdas share ownership, so the resolver and timer live until the slower
        // one has run, even long after the handler was called.
        auto race = std::make_shared<Race>(io, std::move(handler));
        race->timer.expires_at(deadline);
        // When the lookup wins, finish cancels the timer and this runs with an error code, which
        // is ignored. A clean expiry means that the deadline passed first.
        race->timer.async_wait([race](boost::system::error_code ec) {
            if (!ec) race->finish(beast::error::timeout, {});
        });
        race->resolver.async_resolve(host, service, [race](boost::system::error_code ec, Results results) {
            race->finish(ec, std::move(results));
        });
    };
    return asio::async_initiate<Token, void(boost::system::error_code, Results)>(initiate, token, std::move(host),
                                                                                  std::move(service), deadline);
}

// Changes ASCII letters only and ignores the locale, so bytes of UTF-8 text pass through
// untouched.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 127 can be.
bool is_tchar(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Header values may not carry line breaks or NUL: those would let a value start a new header.
bool is_field_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The upper-case name wins. A variable that is set but empty counts as unset, so the lower-case
// one is tried next, and an empty result means neither has a value.
std::string env(const char* upper, const char* lower_name) {
    if (const char* v = std::getenv(upper); v && *v) return v;
    if (const char* v = std::getenv(lower_name); v && *v) return v;
    return {};
}

// Returns 0 for an unknown scheme. The schemes beyond http and https matter to url_port, and
// through it to the bad-port check; follow refuses to run them.
unsigned default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return 0;
}

// Where to connect for a URL: bare host (IPv6 without brackets), port, and the Host header.
struct Target {
    std::string scheme;
    std::string host;
    unsigned port = 0;
    std::string host_header;
    bool tls() const { return scheme == "https"; }
};

Target target_of(const urls::url_view_base& url) {
    Target t;
    t.scheme = lower(url.scheme());
    t.host = url.host_type() == urls::host_type::name ? lower(url.host()) : std::string(url.host_address());
    t.port = url.has_port() ? url.port_number() : default_port(t.scheme);
    t.host_header = url.host_type() == urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
    if (url.has_port() && t.port != default_port(t.scheme)) t.host_header += ":" + std::to_string(t.port);
    return t;
}

bool same_origin(const urls::url_view_base& a, const urls::url_view_base& b) {
    Target x = target_of(a), y = target_of(b);
    return x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

// The URL as the response reports it: lower-case scheme and host, no default port, "/" for an
// empty path, no fragment.
std::string normalized_text(urls::url url) {
    url.normalize_scheme();
    url.normalize_authority();
    if (url.host_type() == urls::host_type::name) url.set_encoded_host(lower(url.encoded_host()));
    if (url.has_port() && url.port_number() == default_port(url.scheme())) url.remove_port();
    if (url.encoded_path().empty()) url.set_encoded_path("/");
    url.remove_fragment();
    return std::string(url.buffer());
}

std::string origin_form_target(const urls::url_view_base& url) {
    std::string target(url.encoded_path());
    if (target.empty()) target = "/";
    if (url.has_query()) target += "?" + std::string(url.encoded_query());
    return target;
}

// user() and password() undo the URL's percent-escapes, so the encoded pair holds the real
// characters of the credentials.
std::string basic_credentials(const urls::url_view_base& proxy) {
    std::string pair = std::string(proxy.user()) + ":" + std::string(proxy.password());
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size());
    return "Basic " + encoding::encode_base64(bytes, false);
}

// A request failure on its way to Node's words.
struct Failed {
    // Thrown by the fail_ functions from any depth of the coroutines and caught in run, which
    // turns it into the text of the head failure.
    HttpClientFailure failure;
};

// For failures before a connection is ready for the request. The causes run from the general to
// the specific, and the system error, where there is one, travels with the last. The time-out flag
// is passed in, because a caller such as the TLS handshake knows it apart from the error code.
[[noreturn]] void fail_connect(const std::string& url, std::string text, std::optional<boost::system::error_code> io,
                               bool timed_out = false) {
    HttpClientFailure f;
    f.failure = {"error sending request for url (" + url + ")", std::nullopt};
    f.causes = {{"client error (Connect)", std::nullopt}, {std::move(text), io}};
    f.url = url;
    f.connecting = true;
    f.timed_out = timed_out;
    throw Failed{std::move(f)};
}

// For failures of the URL, of the headers or of the exchange on an open connection. Here the
// time-out flag follows from the error code, and without a code it is false.
[[noreturn]] void fail_request(const std::string& url, std::string text, std::optional<boost::system::error_code> io = {}) {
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

// Returns the text instead of throwing: by the time a body read fails the head was already
// delivered, so the failure has to travel as the last chunk event.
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
    // Received as Set-Cookie: a, Server: b, Set-Cookie: c, the result is set-cookie a, set-cookie
    // c, server b. Repeated values stay separate pairs instead of being joined with commas, which
    // would garble cookies.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const auto& field : fields) {
        std::string name = lower(field.name_string());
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
    // The comparison is case-sensitive, as HTTP methods are. POST, PATCH and unknown methods count
    // as not repeatable.
    for (const char* m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
        if (method == m) return true;
    return false;
}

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
    // Looks for "close" anywhere in the value and ignores case, so "keep-alive, Close" counts too.
    return std::any_of(headers.begin(), headers.end(),
                       [](const auto& h) { return beast::iequals(h.first, "connection") && lower(h.second).find("close") != std::string::npos; });
}

// Just the statuses whose Location is followed; 300, 304 and 305 reach the caller as ordinary
// responses.
bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool no_proxy_matches(const std::string& entry_raw, std::string_view host) {
    std::string entry = lower(entry_raw);
    while (!entry.empty() && entry.front() == ' ') entry.erase(entry.begin());
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    // An entry of nothing but spaces matches no host. Without this check the later front() call
    // would read an empty string.
    if (entry.empty()) return false;
    if (entry == "*") return true;
    boost::system::error_code ec;
    // Whether the host parses as an IP address decides the rest: ranges apply to addresses, domain
    // suffixes to names.
    auto address = asio::ip::make_address(std::string(host), ec);
    if (entry.find('/') != std::string::npos) {  // an address range
        if (ec) return false;
        boost::system::error_code nec;
        // The host is cut to the entry's prefix length and the two networks are compared, so a /8
        // entry looks at the first 8 bits. An entry of the other address family fails to parse and
        // doesn't match.
        if (address.is_v4()) {
            auto net = asio::ip::make_network_v4(entry, nec);
            return !nec && asio::ip::network_v4(address.to_v4(), net.prefix_length()).canonical() == net.canonical();
        }
        auto net = asio::ip::make_network_v6(entry, nec);
        return !nec && asio::ip::network_v6(address.to_v6(), net.prefix_length()).canonical() == net.canonical();
    }
    // A leading dot makes no difference: ".lan" and "lan" both match "lan" itself and "nas.lan".
    if (entry.front() == '.') entry.erase(entry.begin());
    if (host == entry) return true;
    // Names match at a dot, so "lan" covers "nas.lan" but not "wlan". An IP address has to be
    // equal in full, since its trailing digits are no parent domain.
    return !ec ? false : host.size() > entry.size() && host.ends_with("." + entry);
}

}  // namespace

ProxySettings ProxySettings::from_environment() {
    ProxySettings s;
    // Used for whichever of the two schemes has no proxy variable of its own.
    std::string all = env("ALL_PROXY", "all_proxy");
    s.http = env("HTTP_PROXY", "http_proxy");
    s.https = env("HTTPS_PROXY", "https_proxy");
    if (s.http.empty()) s.http = all;
    if (s.https.empty()) s.https = all;
    std::string list = env("NO_PROXY", "no_proxy");
    // For "a,,b" this takes "a", skips the empty piece and takes "b". The end of the list counts
    // as a comma, so start then moves past the size and the loop stops, also for an empty list.
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) s.no_proxy.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return s;
}

// An empty result means a direct connection. The scheme is that of the target, not of the proxy,
// and any scheme but https uses the http setting.
std::string ProxySettings::proxy_for(std::string_view scheme, std::string_view host) const {
    const std::string& proxy = scheme == "https" ? https : http;
    if (proxy.empty()) return {};
    for (const auto& entry : no_proxy)
        if (no_proxy_matches(entry, host)) return {};
    return proxy;
}

// An empty method is refused too. The header names in follow go through this same check, as HTTP
// defines both as tokens.
bool is_method_token(std::string_view method) {
    return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool is_bad_port(unsigned port) {
    static constexpr unsigned kBad[] = {
        0,    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,
        53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,
        123,  135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,
        532,  540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049,
        3659, 4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080,
    };
    return std::find(std::begin(kBad), std::end(kBad), port) != std::end(kBad);
}

// Gives nothing for text that doesn't parse or a scheme without a known port. An explicit port 0
// is returned as 0, which is_bad_port then blocks.
std::optional<unsigned> url_port(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    if (parsed->has_port()) return parsed->port_number();
    unsigned port = default_port(lower(parsed->scheme()));
    if (port == 0) return std::nullopt;
    return port;
}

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
    // An unlisted code such as 299 gives an empty phrase.
    for (const auto& [code, phrase] : kPhrases)
        if (code == status) return phrase;
    return {};
}

// The request's coroutine: connect (directly, through an HTTP proxy, or through a CONNECT tunnel),
// TLS for https, send, read the head, follow redirects, then answer pulls with body chunks.
struct RequestRun {
    using Self = std::shared_ptr<HttpRequest>;

    struct Outcome {
        // Empty when the request is over: answered, or cancelled.
        std::optional<urls::url> redirect;  // set when the response was a redirect to follow
        bool stale = false;                 // a reused connection that the server had closed; nothing was sent back
    };

    // The connection a request runs on, and the pool key it goes back under once its response was read whole.
    struct Lease {
        // Null once release has handed the connection to the pool, which also makes a second
        // release do nothing.
        std::unique_ptr<Connection> connection;
        std::string key;  // empty: never pooled
        bool reused = false;
    };

    // The root of the coroutine. Taking the shared pointer by value keeps the request alive until
    // the coroutine ends, even if the caller dropped its own. Failures stop here and become the
    // head event.
    static asio::awaitable<void> run(Self self) {
        try {
            co_await follow(self);
        } catch (const Failed& failed) {
            post_head_failure(*self, node_error_message(failed.failure));
        } catch (const std::exception& e) {
            post_head_failure(*self, e.what());
        }
        self->close_connection_ = nullptr;
    }

    // Does nothing after a cancel, so the error that closing the socket causes isn't reported.
    // Marking the request finished makes later pulls do nothing.
    static void post_head_failure(HttpRequest& req, std::string message) {
        if (req.cancelled_ || req.finished_) return;
        req.finished_ = true;
        req.on_head_(FetchHeadEvent{FetchFailure{std::move(message)}});
    }

    // The request is marked finished before the callback runs, so a pull made from inside the
    // callback for the last event is already ignored.
    static void post_chunk(HttpRequest& req, FetchChunkEvent event) {
        if (req.cancelled_ || req.finished_) return;
        if (event.is_final()) req.finished_ = true;
        req.on_chunk_(std::move(event));
    }

    static asio::awaitable<void> follow(Self self) {
        const ClientSettings& settings = self->client_->settings();
        // Parses the URL as absolute; a relative one has no base to resolve against here and
        // fails.
        auto parsed = urls::parse_uri(self->spec_.url);
        if (!parsed) fail_request(self->spec_.url, "builder error: relative URL without a base or invalid URL");
        urls::url url(*parsed);
        // One turn per hop. The scheme and host are checked on each turn, since a redirect
        // supplies new ones.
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
            // Checked after the response, so the limit counts redirects followed: with 10, the
            // counter runs from 0 to 9 for the ones that pass, and the redirect met at 10 fails.
            if (redirects >= settings.max_redirects) fail_redirect(url_text, "too many redirects");
            // Runs before the URL is replaced, because it compares the old origin with the new
            // one.
            apply_redirect(*self, url, *outcome.redirect);
            url = std::move(*outcome.redirect);
        }
    }

    // Fetch's redirect rules: POST becomes GET on 301/302, anything but GET/HEAD on 303, with the
    // body and its headers dropped; a hop to another origin drops the credentials.
    static void apply_redirect(HttpRequest& req, const urls::url& from, const urls::url& to) {
        // Edits the request's own spec, so a change lasts for all later hops: a dropped header
        // doesn't come back when a redirect returns to the first origin.
        auto& spec = req.spec_;
        auto drop = [&spec](std::initializer_list<std::string_view> names) {
            std::erase_if(spec.headers, [&](const auto& h) {
                return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return beast::iequals(h.first, n); });
            });
        };
        unsigned status = req.last_status_;
        // A POST answered with 302 goes on as a GET without body, while 307 and 308 keep both
        // method and body. A PUT keeps its method on 302 but becomes a GET on 303.
        bool to_get = ((status == 301 || status == 302) && spec.method == "POST") ||
                      (status == 303 && spec.method != "GET" && spec.method != "HEAD");
        if (to_get) {
            spec.method = "GET";
            spec.body.reset();
            spec.chunked = false;
            drop({"content-type", "content-length", "content-encoding", "content-language", "content-location",
                  "transfer-encoding"});
        }
        // Going from http to https on the same host also counts as another origin, since scheme
        // and port both differ.
        if (!same_origin(from, to)) drop({"authorization", "cookie", "proxy-authorization"});
    }

    // Runs one hop. It picks the proxy and the form of the request target, tries an idle
    // connection where that is allowed, and otherwise opens a new one. The lease lives in this
    // frame, so a connection that wasn't released to the pool closes when the function is left.
    static asio::awaitable<Outcome> connect_and_exchange(Self self, const urls::url& url, Target target) {
        const ClientSettings& settings = self->client_->settings();
        std::string url_text = std::string(url.buffer());
        std::string proxy_text = settings.proxies.proxy_for(target.scheme, target.host);
        std::optional<urls::url> proxy;
        if (!proxy_text.empty()) {
            // A bare "host:port" is read as an HTTP proxy. Adding the scheme first also gives both
            // spellings the same pool key.
            if (proxy_text.find("://") == std::string::npos) proxy_text = "http://" + proxy_text;
            auto parsed = urls::parse_uri(proxy_text);
            // Only plain HTTP proxies; the text never names the proxy URL, which may hold a password.
            if (!parsed || lower(parsed->scheme()) != "http") fail_connect(url_text, "unsupported proxy URL", std::nullopt);
            proxy.emplace(*parsed);
        }
        std::string request_target = origin_form_target(url);
        std::optional<std::string> proxy_auth;
        // For https the proxy sees only the CONNECT, so the absolute form and the credentials
        // aren't put on the inner request; open_tunnel sends the credentials itself.
        if (proxy && !target.tls()) {
            urls::url absolute = url;  // a proxy gets the absolute form, without the fragment
            absolute.remove_fragment();
            request_target = std::string(absolute.buffer());
            if (proxy->has_userinfo()) proxy_auth = basic_credentials(*proxy);
        }

        // The closer points into this frame: cleared whenever this function is left.
        struct ClearCloser {
            HttpRequest& req;
            ~ClearCloser() { req.close_connection_ = nullptr; }
        } clear_closer{*self};
        // Nothing is open yet for a cancel to close, so an earlier one has to be noticed here.
        if (self->cancelled_) co_return Outcome{};
        Lease lease;
        // A CONNECT tunnel is opened for its one request; everything else may take an idle connection.
        bool tunnel = proxy && target.tls();
        if (settings.pool && !tunnel && !asks_to_close(self->spec_.headers)) {
            // The key is set even when the pool has no idle connection, so that the new connection
            // opened below can be pooled after its response.
            lease.key = pool_key(target, proxy_text, settings);
            lease.connection = settings.pool->take(lease.key);
            lease.reused = lease.connection != nullptr;
        }
        if (lease.reused) {
            Outcome outcome = co_await exchange_on(self, lease, url, target, request_target, proxy_auth);
            if (!outcome.stale) co_return outcome;
            // The server closed it while it sat idle and answered nothing: once more on a new one.
            lease.reused = false;
        }
        // Replaces a stale connection, if there was one. With reused now false the next error is
        // reported and not taken as stale, so the request is repeated at most once.
        lease.connection = std::make_unique<Connection>(self->io_);
        co_await open_connection(self, *lease.connection, url_text, target, proxy);
        if (self->cancelled_) co_return Outcome{};
        Outcome outcome = co_await exchange_on(self, lease, url, target, request_target, proxy_auth);
        co_return outcome;
    }

    // Connects (directly or to the proxy), opens the tunnel for https through a proxy, and runs
    // the TLS handshake for https.
    static asio::awaitable<void> open_connection(Self self, Connection& connection, const std::string& url_text,
                                                 const Target& target, const std::optional<urls::url>& proxy) {
        const ClientSettings& settings = self->client_->settings();
        // From here a cancel closes the socket, which ends a pending connect, tunnel or handshake
        // with an error.
        self->close_connection_ = [c = &connection] { c->close(); };
        beast::tcp_stream& stream = *connection.plain;
        // One deadline for the name lookup, the TCP connect, the tunnel and the handshake.
        auto deadline = asio::steady_timer::clock_type::now() + settings.connect_timeout;
        stream.expires_at(deadline);
        // The TCP connection goes to the proxy if there is one; the tunnel and the TLS handshake
        // still use the real target.
        Target via = proxy ? target_of(*proxy) : target;
        co_await connect_tcp(self, stream, url_text, via, deadline);
        // A cancel makes the pending operation fail, so the flag is checked first and the
        // coroutine leaves quietly.
        if (self->cancelled_) co_return;
        if (proxy && target.tls()) co_await open_tunnel(self, stream, url_text, target, *proxy);
        if (self->cancelled_) co_return;
        if (!target.tls()) {
            // The deadline was for connecting. Left in place, it would cut off a slow response.
            stream.expires_never();
            co_return;
        }

        const auto& tls_config = *settings.tls;
        connection.tls.emplace(std::move(stream), tls_config.context());
        // The socket has moved into the TLS stream. Exactly one of the two members stays set, and
        // exchange_on picks its stream by that.
        connection.plain.reset();
        auto& tls = *connection.tls;
        // Given the target's host, not the proxy's. A non-empty result is the failure text.
        std::string prepared = tls::prepare_tls_stream(tls, tls_config, target.host);
        if (!prepared.empty()) fail_connect(url_text, prepared, std::nullopt);
        auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
        if (self->cancelled_) co_return;
        if (hec) {
            bool timed_out = hec == beast::error::timeout;
            std::optional<boost::system::error_code> io;
            // Errors of the TLS library itself are described by text alone; others, such as a
            // reset connection, are passed on as a system error too.
            if (hec.category() != asio::error::get_ssl_category()) io = hec;
            fail_connect(url_text, timed_out ? "operation timed out" : tls::tls_stream_failure_text(tls, hec), io, timed_out);
        }
        beast::get_lowest_layer(tls).expires_never();
    }

    // The exchange is a template over the stream type; this picks the TLS or the plain version and
    // sets the closer, which a pooled connection didn't get from open_connection.
    static asio::awaitable<Outcome> exchange_on(Self self, Lease& lease, const urls::url& url, const Target& target,
                                                const std::string& request_target,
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

    // Back to the pool once the whole response was read and neither side asked to close; a
    // cancelled or cut response never gets here, so its connection closes with the request.
    template <class Parser>
    static void release(HttpRequest& req, Lease& lease, const Parser& parser, const beast::flat_buffer& buffer) {
        const auto& pool = req.client_->settings().pool;
        if (!pool || !lease.connection || lease.key.empty() || req.cancelled_) return;
        // The message must be complete, and no bytes may be left over: they would be lost with the
        // buffer, and the next response on the connection would start in the middle.
        if (!parser.is_done() || !parser.keep_alive() || buffer.size() != 0) return;
        // After a switch of protocols or a CONNECT the bytes are no longer HTTP.
        if (parser.get().result_int() == 101 || req.spec_.method == "CONNECT") return;
        // Cleared before the hand-over, so a later cancel of this request can't close a connection
        // that another request has taken by then.
        req.close_connection_ = nullptr;
        pool->put(lease.key, std::move(lease.connection));
    }

    // Reads what the connection has of the body into `sink`: the failure (a full sink is none) and
    // how many bytes of body landed there.
    template <class Stream, class Parser>
    static asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_body_some(
        Stream& stream, beast::flat_buffer& buffer, Parser& parser, std::vector<std::uint8_t>& sink) {
        // The parser writes straight into the sink and lowers body.size as it goes. With a sink of
        // 65536 bytes and 1000 received, 64536 remain and the result is 1000.
        auto& body = parser.get().body();
        body.data = sink.data();
        body.size = sink.size();
        body.more = true;
        auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
        (void)n;
        // need_buffer only says that the sink is full. The rest of the body stays with the parser
        // for the next call.
        if (ec == bhttp::error::need_buffer) ec = {};
        co_return std::pair{ec, sink.size() - parser.get().body().size};
    }

    // A redirect's own body is read and dropped so that its connection can carry the next hop; a
    // large or slow one isn't worth waiting for, and its connection just closes.
    template <class Stream, class Parser>
    static asio::awaitable<void> drain_redirect(Self self, Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                                Lease& lease) {
        std::vector<std::uint8_t> sink(kChunkSize);
        std::size_t left = kRedirectDrainLimit;
        beast::get_lowest_layer(stream).expires_after(kRedirectDrainTime);
        while (!parser.is_done()) {
            auto [ec, got] = co_await read_body_some(stream, buffer, parser, sink);
            // Leaving early is no failure: the redirect is still followed, but the connection
            // isn't released and the next hop needs another.
            if (self->cancelled_ || ec || got > left) co_return;
            left -= got;
        }
        // Lifted before the release, so the next user of the connection doesn't inherit this
        // one-second deadline.
        beast::get_lowest_layer(stream).expires_never();
        release(*self, lease, parser, buffer);
    }

    static asio::awaitable<void> connect_tcp(Self self, beast::tcp_stream& stream, const std::string& url_text, const Target& via,
                                             asio::steady_timer::time_point deadline) {
        // The lookup has its own timer because the stream's deadline covers only operations of the
        // stream. Both use the same point in time.
        auto [rec, endpoints] = co_await async_resolve_until(self->io_, via.host, std::to_string(via.port), deadline, kTuple);
        if (self->cancelled_) co_return;
        if (rec == beast::error::timeout) fail_connect(url_text, "operation timed out", rec, true);
        if (rec) fail_connect(url_text, "dns error: failed to lookup address information: " + rec.message(), rec);
        // Tries the resolved addresses in turn until one accepts, under the deadline set in
        // open_connection.
        auto [cec, endpoint] = co_await stream.async_connect(endpoints, kTuple);
        (void)endpoint;
        if (self->cancelled_) co_return;
        if (cec) {
            bool timed_out = cec == beast::error::timeout;
            fail_connect(url_text, timed_out ? "operation timed out" : cec.message(), cec, timed_out);
        }
        // The head and the body are sent in separate writes. Without this option a small body
        // could be held back until the server acknowledged the head.
        stream.socket().set_option(tcp::no_delay(true));
    }

    static asio::awaitable<void> open_tunnel(Self self, beast::tcp_stream& stream, const std::string& url_text,
                                             const Target& target, const urls::url& proxy) {
        // CONNECT needs the port spelled out even when it is the default, as in "nas:443", and
        // brackets around an IPv6 host.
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
        // Any 2xx opens the tunnel. A 407, for example, ends the request with "unsuccessful tunnel
        // (407)" instead of being shown as the target's response.
        if (status / 100 != 2) fail_connect(url_text, "unsuccessful tunnel (" + std::to_string(status) + ")", std::nullopt);
    }

    template <class Stream>
    static asio::awaitable<Outcome> exchange(Self self, Stream& stream, Lease& lease, const urls::url& url,
                                             const Target& target, const std::string& request_target,
                                             const std::optional<std::string>& proxy_auth) {
        const auto& spec = self->spec_;
        std::string url_text = std::string(url.buffer());

        bhttp::request<bhttp::empty_body> req;
        req.method_string(spec.method);
        req.target(request_target);
        req.version(11);
        // A Host or Accept header from the caller wins; the defaults fill in only when it is
        // missing.
        bool has_host = std::any_of(spec.headers.begin(), spec.headers.end(), [](const auto& h) { return beast::iequals(h.first, "host"); });
        bool has_accept = std::any_of(spec.headers.begin(), spec.headers.end(), [](const auto& h) { return beast::iequals(h.first, "accept"); });
        if (!has_host) req.set(bhttp::field::host, target.host_header);
        // insert keeps repeated names as separate fields, where set would leave just the last one.
        for (const auto& [name, value] : spec.headers) req.insert(name, value);
        if (!has_accept) req.set(bhttp::field::accept, "*/*");
        if (proxy_auth) req.set(bhttp::field::proxy_authorization, *proxy_auth);
        // Framing is ours: the body's real length, or chunked, never a caller's stale value.
        req.erase(bhttp::field::content_length);
        req.erase(bhttp::field::transfer_encoding);
        std::string framed_body;
        // The body goes out as a single chunk. 26 bytes become "1a", a line break, the bytes, a
        // line break and the closing zero chunk. An empty body sends just the zero chunk, since a
        // chunk of size 0 already means the end.
        if (spec.body && spec.chunked) {
            req.set(bhttp::field::transfer_encoding, "chunked");
            if (!spec.body->empty()) {
                // Room for the longest case: 16 hex digits of a 64-bit size, the line break's two
                // characters and the terminator make 19.
                char size[20];
                std::snprintf(size, sizeof size, "%zx\r\n", spec.body->size());
                framed_body = size;
                framed_body.append(spec.body->begin(), spec.body->end());
                framed_body += "\r\n";
            }
            framed_body += "0\r\n\r\n";
        } else if (spec.body) {
            // An empty body still sends a length of 0, while a request without a body sends no
            // length at all.
            req.content_length(spec.body->size());
            framed_body.assign(spec.body->begin(), spec.body->end());
        }

        // The message type has an empty body, so this writes the header alone; the framed bytes
        // follow in a write of their own.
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
            // A parser handles one message, so each response gets a new one. The buffer is kept,
            // as it may already hold the start of the next response.
            parser.emplace();
            // Beast limits the body size by default, which would break long downloads. The body is
            // streamed in chunks, so its total size costs no memory here.
            parser->body_limit(boost::none);
            parser->header_limit(kHeaderLimit);
            // The answer to HEAD may state a length but carries no body; without this the parser
            // would wait for bytes that don't come.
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
            // 101 is the one 1xx status that ends the exchange, since no further HTTP response
            // follows it.
            if (status < 100 || status > 199 || status == 101) break;
        }

        const auto& head = parser->get();
        unsigned status = head.result_int();
        // Kept on the request because apply_redirect runs later, in follow, after this response is
        // gone.
        self->last_status_ = status;
        // With a limit of 0 the redirect itself is the result, as the http and https modules get
        // it. A redirect status without a Location header is also handed over as an ordinary
        // response.
        if (self->client_->settings().max_redirects > 0 && is_redirect(status)) {
            auto location = head.find(bhttp::field::location);
            if (location != head.end()) {
                auto reference = urls::parse_uri_reference(location->value());
                urls::url next;
                if (!reference || !urls::resolve(url, *reference, next))
                    fail_redirect(url_text, "invalid redirect location");
                auto scheme = lower(next.scheme());
                if (scheme != "http" && scheme != "https") fail_redirect(url_text, "redirect to a URL that is not http or https");
                // Done before the next hop starts, so that a hop to the same origin can find this
                // connection in the pool.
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

    template <class Stream>
    static asio::awaitable<void> pump_body(Self self, Stream& stream, beast::flat_buffer& buffer,
                                           bhttp::response_parser<bhttp::buffer_body>& parser, Lease& lease,
                                           const std::string& url_text) {
        std::vector<std::uint8_t> chunk(kChunkSize);
        for (;;) {
            // Reading waits for a pull, so a slow consumer holds the server back through TCP
            // instead of filling memory. Pulls made before the body is ready are counted and not
            // lost.
            while (self->pulls_ == 0) {
                if (self->cancelled_) co_return;
                // The timer is used as a signal: it doesn't expire by itself, and pull or cancel
                // wakes the wait by cancelling it. The loop then checks the counter and the flag
                // again.
                self->wake_.expires_at(asio::steady_timer::time_point::max());
                auto [ec] = co_await self->wake_.async_wait(kTuple);
                (void)ec;
            }
            if (self->cancelled_) co_return;
            --self->pulls_;
            // Read until one piece of body data, the end, or a failure (trailers are skipped).
            for (;;) {
                // Checked before reading, so a body that is already complete gives its end without
                // touching the stream. The end takes a pull of its own, after the last data chunk.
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
                // A read may bring only chunk framing or trailers and no data. The inner loop then
                // reads on, so a pull is not used up without an event.
                if (got > 0) {
                    post_chunk(*self, FetchChunkEvent{std::vector<std::uint8_t>(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got))});
                    break;
                }
            }
        }
    }
};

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
    // The coroutine gets a shared pointer of its own, so the request stays alive while it runs
    // whether or not the caller keeps the returned one.
    auto request = std::make_shared<HttpRequest>(io, std::move(client), std::move(spec), std::move(on_head), std::move(on_chunk));
    auto run = RequestRun::run(request);
    // Nobody waits for the result; run reports failures through the head callback itself.
    asio::co_spawn(io, std::move(run), asio::detached);
    return request;
}

// Asks for one more body event. The counter goes up before the wake-up, and when the coroutine
// isn't waiting the cancel does nothing, but the count is there when it looks.
void HttpRequest::pull() {
    if (finished_ || cancelled_) return;
    ++pulls_;
    wake_.cancel();
}

// Sets the flags before it wakes the coroutine and closes the socket, so whatever resumes sees the
// cancel and posts nothing. A second call has no effect.
void HttpRequest::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    finished_ = true;
    wake_.cancel();
    // Empty when no connection is in use, such as before the first connect or after the connection
    // went back to the pool.
    if (close_connection_) close_connection_();
}

}  // namespace vorn::http
