#include "runtime/coap/coap_session.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <openssl/rand.h>

#include <map>

#include "runtime/coap/coap_codec.hpp"
#include "runtime/coap/dtls_client.hpp"

namespace vorn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

struct PendingRequest {
    CoapMessage message;  // as last sent
    CoapBytes body;       // Block2 blocks so far
    std::optional<Clock::time_point> last_send;  // absent: no more retransmissions
    std::uint32_t retransmissions = 0;
    std::uint32_t id = 0;
    bool observe = false;
    bool observing = false;
};

constexpr std::uint32_t kMaxRetransmissions = 4;

std::uint8_t code_class(std::uint8_t code) { return code >> 5; }

const CoapOption* find_option(const CoapMessage& m, std::uint16_t number) {
    for (const auto& o : m.options)
        if (o.number == number) return &o;
    return nullptr;
}

void remove_options(CoapMessage& m, std::uint16_t number) {
    std::erase_if(m.options, [number](const CoapOption& o) { return o.number == number; });
}

template <class T>
T random_value() {
    T value{};
    RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
    return value;
}

}  // namespace

struct CoapSessionState {
    asio::any_io_executor executor;
    CoapPeer peer;
    std::shared_ptr<CoapCommandChannel> commands;
    CoapEventPost post_event;
    std::function<void(std::string)> on_fault;
    CoapTiming timing;

    bool aborted = false;
    bool ended = false;
    asio::cancellation_signal cancel;
    std::shared_ptr<DtlsConnection> connection;

    std::uint16_t message_id = 0;
    std::uint32_t token_counter = 0;
    std::map<CoapBytes, PendingRequest> pending;

    void post(std::uint32_t id, CoapEvent event) {
        if (!aborted) post_event(id, std::move(event));
    }
    void write_quietly(const CoapMessage& m) { connection->send(encode_coap_message(m)); }

    // ---- commands

    void request(CoapRequestCommand& r) {
        ++message_id;
        ++token_counter;
        CoapMessage m;
        m.type = kCoapCon;
        m.code = r.method;
        m.message_id = message_id;
        m.token = {std::uint8_t(token_counter >> 24), std::uint8_t(token_counter >> 16), std::uint8_t(token_counter >> 8),
                   std::uint8_t(token_counter)};
        for (const auto& segment : r.path) m.options.push_back({kCoapUriPath, CoapBytes(segment.begin(), segment.end())});
        for (const auto& item : r.query) m.options.push_back({kCoapUriQuery, CoapBytes(item.begin(), item.end())});
        if (r.observe) m.options.push_back({kCoapObserve, {}});
        if (r.payload) m.payload = std::move(*r.payload);
        CoapBytes datagram;
        try {
            datagram = encode_coap_message(m);
        } catch (const CoapEncodeError& e) {
            post(r.id, CoapFailure{e.what()});
            return;
        }
        if (auto failure = connection->send(datagram); !failure.empty()) {
            post(r.id, CoapFailure{failure});
            return;
        }
        PendingRequest entry{std::move(m), {}, Clock::now(), 0, r.id, r.observe, false};
        auto token = entry.message.token;
        pending[token] = std::move(entry);
    }

    void cancel_request(std::uint32_t id) {
        std::erase_if(pending, [id](const auto& item) { return item.second.id == id; });
    }

    // ---- datagrams

    void on_datagram(const CoapBytes& bytes) {
        auto decoded = decode_coap_message(bytes);
        if (!decoded) return;
        auto& m = *decoded;
        if (m.code == 0) return on_empty(m);
        if (m.code < 64) return;  // requests and class 1: not for a client
        if (m.type == kCoapCon) write_quietly(CoapMessage{{}, {}, {}, m.message_id, kCoapAck, 0});
        auto it = pending.find(m.token);
        if (it == pending.end()) {
            // An observation we no longer want (or never had): tell the gateway to drop it.
            if (m.type == kCoapCon || m.type == kCoapNon) write_quietly(CoapMessage{{}, {}, {}, m.message_id, kCoapRst, 0});
            return;
        }
        auto& request = it->second;
        request.last_send.reset();
        if (request.body.empty()) request.observing = find_option(m, kCoapObserve) != nullptr;

        if (const auto* block = find_option(m, kCoapBlock2); block && !block->value.empty()) {
            std::size_t used = std::min<std::size_t>(block->value.size(), 4);
            std::uint32_t value = coap_uint_value(block->value);
            std::uint8_t last = block->value[used - 1];
            bool more_blocks = (last & 0x08) != 0;
            if (more_blocks && code_class(m.code) == 2) {
                request.body.insert(request.body.end(), m.payload.begin(), m.payload.end());
                request.message.message_id = ++message_id;
                remove_options(request.message, kCoapBlock2);
                std::uint32_t next = (value & ~0x0Fu) + (last & 0x07u) + 16;
                request.message.options.push_back({kCoapBlock2, coap_uint_bytes(next)});
                request.last_send = Clock::now();
                request.retransmissions = 0;
                write_quietly(request.message);
                return;
            }
        }

        CoapResponse response;
        response.code = m.code;
        response.payload = std::move(request.body);
        request.body.clear();
        response.payload.insert(response.payload.end(), m.payload.begin(), m.payload.end());
        response.more = request.observe && request.observing && code_class(m.code) == 2;
        if (const auto* format = find_option(m, kCoapContentFormat)) response.format = coap_uint_value(format->value);
        std::uint32_t id = request.id;
        if (response.more)
            remove_options(request.message, kCoapBlock2);
        else
            pending.erase(it);
        post(id, std::move(response));
    }

    void on_empty(const CoapMessage& m) {
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            auto& request = it->second;
            if (!request.last_send || request.message.message_id != m.message_id) continue;
            if (m.type == kCoapRst) {
                std::uint32_t id = request.id;
                pending.erase(it);
                post(id, CoapFailure{"the gateway reset the request"});
            } else if (m.type == kCoapAck) {
                request.last_send.reset();  // the separate response is awaited without a limit
            }
            return;
        }
    }

    // ---- retransmissions

    void on_tick() {
        auto now = Clock::now();
        std::vector<CoapBytes> timed_out;
        for (auto& [token, request] : pending) {
            if (!request.last_send) continue;
            auto elapsed = (now - *request.last_send) / timing.second;
            if (elapsed < (std::int64_t(2) << request.retransmissions)) continue;
            if (request.retransmissions >= kMaxRetransmissions) {
                timed_out.push_back(token);
                continue;
            }
            ++request.retransmissions;
            request.last_send = now;
            write_quietly(request.message);
        }
        for (const auto& token : timed_out) {
            auto it = pending.find(token);
            std::uint32_t id = it->second.id;
            pending.erase(it);
            post(id, CoapFailure{"Request timed out"});
        }
    }
};

namespace {

using State = std::shared_ptr<CoapSessionState>;

asio::awaitable<void> read_loop(State st) {
    for (;;) {
        auto received = co_await st->connection->receive();
        if (st->aborted || st->ended) co_return;
        if (auto* failure = std::get_if<std::string>(&received)) {
            st->ended = true;
            st->commands->close();  // queued commands are dropped without events
            auto pending = std::move(st->pending);
            for (auto& [token, request] : pending) st->post(request.id, CoapFailure{"connection lost: " + *failure});
            co_return;
        }
        st->on_datagram(std::get<CoapBytes>(received));
    }
}

asio::awaitable<void> command_loop(State st) {
    for (;;) {
        auto command = co_await st->commands->pop();
        if (st->aborted || st->ended) co_return;
        if (!command) {  // every sender is gone: end without events
            st->ended = true;
            co_return;
        }
        if (auto* request = std::get_if<CoapRequestCommand>(&*command))
            st->request(*request);
        else
            st->cancel_request(std::get<CoapCancelCommand>(*command).id);
    }
}

asio::awaitable<void> tick_loop(State st) {
    asio::steady_timer timer(st->executor);
    auto next = Clock::now();
    for (;;) {
        next += st->timing.tick;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        if (st->aborted || st->ended) co_return;
        st->on_tick();
    }
}

asio::awaitable<void> run_session(State st) {
    asio::steady_timer limit(st->executor);
    limit.expires_after(st->timing.handshake_limit);
    auto connect = dtls_connect(st->executor, st->peer.host, st->peer.port, st->peer.identity, st->peer.key);
    auto expiry = limit.async_wait(asio::use_awaitable);
    auto outcome = co_await (std::move(connect) || std::move(expiry));
    if (st->aborted) co_return;
    // The operators flatten the variants: a connection, a failure text, or the limit expired.
    std::string failure = "DTLS handshake timed out";
    if (auto* connection = std::get_if<std::shared_ptr<DtlsConnection>>(&outcome))
        st->connection = std::move(*connection);
    else if (auto* text = std::get_if<std::string>(&outcome))
        failure = std::move(*text);
    if (!st->connection) {
        st->commands->close();
        while (auto command = st->commands->try_pop())
            if (auto* request = std::get_if<CoapRequestCommand>(&*command)) st->post(request->id, CoapFailure{failure});
        co_return;
    }
    st->message_id = random_value<std::uint16_t>();
    st->token_counter = random_value<std::uint32_t>();
    // Whichever loop ends the session first cancels the other two.
    co_await (read_loop(st) || command_loop(st) || tick_loop(st));
    st->connection->close();
}

}  // namespace

void CoapSessionHandle::abort() {
    if (!state_) return;
    auto st = std::move(state_);
    st->aborted = true;
    st->commands->close();
    if (st->connection) st->connection->close();
    st->cancel.emit(asio::cancellation_type::terminal);
}

CoapSessionHandle spawn_coap_session(asio::any_io_executor executor, CoapPeer peer,
                                     std::shared_ptr<CoapCommandChannel> commands, CoapEventPost post,
                                     std::function<void(std::string)> on_fault, CoapTiming timing) {
    auto st = std::make_shared<CoapSessionState>();
    st->executor = executor;
    st->peer = std::move(peer);
    st->commands = std::move(commands);
    st->post_event = std::move(post);
    st->on_fault = std::move(on_fault);
    st->timing = timing;
    // The supervisor: a session that ends by a fault of its own (not an abort) is reported once.
    auto supervise = [st](std::exception_ptr fault) {
        st->ended = true;
        st->commands->close();
        if (fault && !st->aborted && st->on_fault) st->on_fault(kCoapSessionFault);
    };
    asio::co_spawn(executor, run_session(st), asio::bind_cancellation_slot(st->cancel.slot(), std::move(supervise)));
    return CoapSessionHandle(st);
}

}  // namespace vorn
