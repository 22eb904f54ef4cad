// HTTP requests of fetch and the http/https modules: the host functions fetch, fetchPull and
// fetchCancel, the clients they use, and the delivery of heads and body chunks into `__vorn`.
#include "common/json_parse.hpp"
#include "runtime/host/host_module.hpp"
#include "runtime/fetch/http_client.hpp"
#include "runtime/fetch/http_pool.hpp"

namespace vorn {

namespace {

// The default client (global fetch: redirects, always verifying) and, made on first use, one
// client per verify flag for the http/https modules (no redirects).
struct FetchClients {
    // Stays null until setup_fetch_client fills it; fetch_fn throws when it finds it empty.
    std::shared_ptr<const fetch::HttpClient> default_client;
    // Index 1 holds the verifying client and index 0 the non-verifying one, both empty until
    // per_flag_client first needs them.
    std::shared_ptr<const fetch::HttpClient> per_flag[2];
};

// One budget for the name lookup, TCP connect, proxy tunnel and TLS handshake together, started
// afresh for each new connection. Waiting for a response isn't limited by it.
constexpr std::chrono::seconds kConnectTimeout{10};

// Every client of a driver shares the driver's pool; its keys keep verifying and non-verifying
// https connections apart.
std::shared_ptr<const fetch::HttpClient> make_client(HostState& state, std::shared_ptr<const tls::TlsClientConfig> tls,
                                                    unsigned max_redirects) {
    // The default and the per-flag clients are both built here, so whichever comes first creates
    // the pool and the others join it.
    if (!state.http_pool) state.http_pool = std::make_shared<fetch::ConnectionPool>(state.io);
    fetch::ClientSettings settings;
    settings.connect_timeout = kConnectTimeout;
    settings.max_redirects = max_redirects;
    settings.tls = std::move(tls);
    // The proxy variables are read once, when the client is built; a later change of the
    // environment doesn't reach a client that already exists.
    settings.proxies = fetch::ProxySettings::from_environment();
    settings.pool = state.http_pool;
    return std::make_shared<const fetch::HttpClient>(std::move(settings));
}

// The state keeps the struct behind an untyped pointer, so nothing but a FetchClients may be
// stored there. The returned reference stays valid because the state's own pointer keeps owning
// it.
FetchClients& clients_of(HostState& state) {
    if (!state.fetch_client) state.fetch_client = std::make_shared<FetchClients>();
    return *std::static_pointer_cast<FetchClients>(state.fetch_client);
}

// One running request in the fetch map.
class FetchEntry final : public HostObject {
public:
    explicit FetchEntry(std::shared_ptr<fetch::HttpRequest> request) : request_(std::move(request)) {}
    void abort() override { request_->cancel(); }
    bool finished() const override { return request_->finished(); }
    fetch::HttpRequest& request() { return *request_; }

private:
    std::shared_ptr<fetch::HttpRequest> request_;
};

// A failed TLS configuration throws before the slot is filled, so the next call tries again
// instead of meeting a cached failure. With a redirect limit of 0 the client hands a 302 over as
// an ordinary response.
std::shared_ptr<const fetch::HttpClient> per_flag_client(HostState& state, bool verify) {
    auto& slot = clients_of(state).per_flag[verify ? 1 : 0];
    if (!slot) {
        auto config = tls::tls_client_configs(verify);
        if (auto* failure = std::get_if<std::string>(&config)) throw_error(*failure);
        slot = make_client(state, std::get<std::shared_ptr<const tls::TlsClientConfig>>(config), 0);
    }
    return slot;
}

// fetch(url, method, headersJson, body or undefined, options {verify, chunked} or nothing)
JsValue fetch_fn(const HostStatePtr& state, const HostArgs& args) {
    std::string url = args.text(0);
    std::string method = args.text(1);
    TextPairs headers = args.text_pairs(2);
    std::optional<Bytes> body = args.optional_bytes(3);
    // The options object decides more than its two flags: with it the request goes to a per-flag
    // client and skips the bad-port check, without it the default client is used.
    bool with_options = args.size() > 4 && args.at(4).kind() == JsValue::Kind::Object;
    bool verify = true, chunked = false;
    if (with_options) {
        const JsValue* v = args.at(4).field("verify");
        const JsValue* c = args.at(4).field("chunked");
        if (v && v->kind() == JsValue::Kind::Boolean) verify = v->as_bool();
        if (c && c->kind() == JsValue::Kind::Boolean) chunked = c->as_bool();
    }
    // A bad method throws to the caller before an id is taken. Failures found once the request
    // runs arrive as a head message instead.
    if (!fetch::is_method_token(method)) throw_type_error("'" + method + "' is not a valid HTTP method.");

    std::uint32_t id = state->take_id();
    std::shared_ptr<const fetch::HttpClient> client;
    if (with_options) {
        client = per_flag_client(*state, verify);
    } else {
        // A URL that doesn't parse yields no port and passes on to the request itself, which
        // reports it. A plain "ftp" URL yields port 21, which is on the blocked list, so it ends
        // here as "bad port".
        auto port = fetch::url_port(url);
        if (port && fetch::is_bad_port(*port)) {
            state->sender.send(FetchHeadMsg{id, FetchHeadEvent{FetchFailure{"bad port"}}});
            return id;
        }
        client = clients_of(*state).default_client;
        if (!client) throw_error("the HTTP client of fetch is not set up");
    }

    fetch::RequestSpec spec{std::move(method), std::move(url), std::move(headers), std::move(body), chunked};
    // The callbacks own copies of the sender and the id and don't capture the state. The state
    // holds the request through its fetch map, so capturing the state would make a cycle.
    HostSender head_sender = state->sender;
    HostSender chunk_sender = state->sender;
    auto request = fetch::HttpRequest::start(
        state->io, std::move(client), std::move(spec),
        [head_sender, id](FetchHeadEvent head) { head_sender.send(FetchHeadMsg{id, std::move(head)}); },
        [chunk_sender, id](FetchChunkEvent chunk) { chunk_sender.send(FetchChunkMsg{id, std::move(chunk)}); });
    state->fetches[id] = std::make_shared<FetchEntry>(std::move(request));
    return id;
}

}  // namespace

void define_fetch(HostTable& table, const HostStatePtr& state) {
    table.add("fetch", [state](const HostArgs& args) { return fetch_fn(state, args); });
    table.add("fetchPull", [state](const HostArgs& args) -> JsValue {
        // An id that is unknown, cancelled or already finished is ignored, so a late pull is
        // harmless.
        auto it = state->fetches.find(args.u32(0));
        if (it != state->fetches.end()) std::static_pointer_cast<FetchEntry>(it->second)->request().pull();
        return {};
    });
    table.add("fetchCancel", [state](const HostArgs& args) -> JsValue {
        auto it = state->fetches.find(args.u32(0));
        if (it == state->fetches.end()) return {};
        // The local copy keeps the entry alive after the erase, so abort still has an object to
        // work on.
        auto entry = it->second;
        state->fetches.erase(it);
        entry->abort();
        return {};
    });
}

// Returns the failure text, or nothing on success. The limit of 10 lets ten redirects be followed;
// an eleventh fails the request.
std::optional<std::string> setup_fetch_client(HostState& state) {
    auto config = tls::tls_client_configs(true);
    if (auto* failure = std::get_if<std::string>(&config)) return *failure;
    clients_of(state).default_client = make_client(state, std::get<std::shared_ptr<const tls::TlsClientConfig>>(config), 10);
    return std::nullopt;
}

// Heads and chunks are delivered even without a map entry: a bad-port failure never had one.
void dispatch_fetch_head(HostState& state, VornCalls& vorn, FetchHeadMsg& msg) {
    if (auto* failure = std::get_if<FetchFailure>(&msg.head.result)) {
        // No body follows a failed head, so the entry goes now; after a good head it stays for the
        // pulls.
        state.fetches.erase(msg.id);
        vorn.deliver("fetchHead", "fetch", {JsValue(msg.id), JsValue(failure->message)});
        return;
    }
    auto& head = std::get<FetchResponseHead>(msg.head.result);
    // An array of pairs keeps the order and repeated names, as in
    // [["set-cookie","a"],["set-cookie","b"]], which an object would collapse.
    Json pairs = Json::array();
    for (auto& [name, value] : head.headers) pairs.push_back(Json::array({name, value}));
    // The replace handler swaps invalid UTF-8 for a substitute character; the default handler
    // would throw out of the dispatch.
    std::string headers_json = pairs.dump(-1, ' ', false, Json::error_handler_t::replace);
    vorn.deliver("fetchHead", "fetch",
                 {JsValue(msg.id), JsValue(), JsValue(std::uint32_t{head.status}), JsValue(std::move(head.status_text)),
                  JsValue(std::move(headers_json)), JsValue(std::move(head.url))});
}

void dispatch_fetch_chunk(HostState& state, VornCalls& vorn, FetchChunkMsg& msg) {
    // Erased before the delivery, so script code that pulls or cancels this id from within the
    // callback finds nothing to act on.
    if (msg.chunk.is_final()) state.fetches.erase(msg.id);
    // The argument count tells the three cases apart: id, undefined and bytes for data, id and
    // message for a failure, the id alone for the end.
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&msg.chunk.part)) {
        vorn.deliver("fetchChunk", "fetch", {JsValue(msg.id), JsValue(), JsValue(std::move(*bytes))});
    } else if (auto* failure = std::get_if<FetchFailure>(&msg.chunk.part)) {
        vorn.deliver("fetchChunk", "fetch", {JsValue(msg.id), JsValue(failure->message)});
    } else {
        vorn.deliver("fetchChunk", "fetch", {JsValue(msg.id)});
    }
}

}  // namespace vorn
