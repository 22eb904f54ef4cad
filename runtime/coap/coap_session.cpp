#include "runtime/coap/coap_session.hpp"
#include "runtime/coap/coap_session_testing.hpp"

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

class CoapSession final : public CommandedTask<CoapSession, CoapCommand, std::uint32_t, CoapEvent> {
public:
    CoapSession(asio::any_io_executor executor, CoapPeer peer, std::shared_ptr<CoapCommandChannel> commands,
                CoapEventPost post, std::function<void(std::string)> on_fault, CoapTiming timing)
        : CommandedTask(std::move(executor), std::move(commands), std::move(post)), peer_(std::move(peer)),
          on_fault_(std::move(on_fault)), timing_(timing) {}

    void start() { spawn(run_session(shared_from_this())); }

private:
    using Self = std::shared_ptr<CoapSession>;

    // A session that ends by a fault of its own (not an abort) is reported once.
    void on_end(std::exception_ptr fault) override {
        if (fault && !aborted() && on_fault_) on_fault_(kCoapSessionFault);
    }
    void on_abort() override {
        if (connection_) connection_->close();
    }
    bool over() const { return aborted() || finished(); }

    void post(std::uint32_t id, CoapEvent event) { emit(id, std::move(event)); }
    void write_quietly(const CoapMessage& m) { connection_->send(encode_coap_message(m)); }

    // ---- commands

    void request(CoapRequestCommand& r) {
        ++message_id_;
        ++token_counter_;
        CoapMessage m;
        m.type = kCoapCon;
        m.code = r.method;
        m.message_id = message_id_;
        m.token = {std::uint8_t(token_counter_ >> 24), std::uint8_t(token_counter_ >> 16),
                   std::uint8_t(token_counter_ >> 8), std::uint8_t(token_counter_)};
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
        if (auto failure = connection_->send(datagram); !failure.empty()) {
            post(r.id, CoapFailure{failure});
            return;
        }
        PendingRequest entry{std::move(m), {}, Clock::now(), 0, r.id, r.observe, false};
        auto token = entry.message.token;
        pending_[token] = std::move(entry);
    }

    void cancel_request(std::uint32_t id) {
        std::erase_if(pending_, [id](const auto& item) { return item.second.id == id; });
    }

    // ---- datagrams

    void on_datagram(const CoapBytes& bytes) {
        auto decoded = decode_coap_message(bytes);
        if (!decoded) return;
        auto& m = *decoded;
        if (m.code == 0) return on_empty(m);
        if (m.code < 64) return;  // requests and class 1: not for a client
        if (m.type == kCoapCon) write_quietly(CoapMessage{{}, {}, {}, m.message_id, kCoapAck, 0});
        auto it = pending_.find(m.token);
        if (it == pending_.end()) {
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
                request.message.message_id = ++message_id_;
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
            pending_.erase(it);
        post(id, std::move(response));
    }

    void on_empty(const CoapMessage& m) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            auto& request = it->second;
            if (!request.last_send || request.message.message_id != m.message_id) continue;
            if (m.type == kCoapRst) {
                std::uint32_t id = request.id;
                pending_.erase(it);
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
        for (auto& [token, request] : pending_) {
            if (!request.last_send) continue;
            auto elapsed = (now - *request.last_send) / timing_.second;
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
            auto it = pending_.find(token);
            std::uint32_t id = it->second.id;
            pending_.erase(it);
            post(id, CoapFailure{"Request timed out"});
        }
    }

    static asio::awaitable<void> read_loop(Self st) {
        for (;;) {
            auto received = co_await st->connection_->receive();
            if (st->over()) co_return;
            if (auto* failure = std::get_if<std::string>(&received)) {
                st->end_commands();  // queued commands are dropped without events
                auto pending = std::move(st->pending_);
                for (auto& [token, request] : pending) st->post(request.id, CoapFailure{"connection lost: " + *failure});
                co_return;
            }
            st->on_datagram(std::get<CoapBytes>(received));
        }
    }

    static asio::awaitable<void> command_loop(Self st) {
        for (;;) {
            auto command = co_await st->next_command();
            if (st->over()) co_return;
            if (!command) {  // every sender is gone: end without events
                st->end_commands();
                co_return;
            }
            if (auto* request = std::get_if<CoapRequestCommand>(&*command))
                st->request(*request);
            else
                st->cancel_request(std::get<CoapCancelCommand>(*command).id);
        }
    }

    static asio::awaitable<void> tick_loop(Self st) {
        asio::steady_timer timer(st->executor());
        auto next = Clock::now();
        for (;;) {
            next += st->timing_.tick;
            timer.expires_at(next);
            co_await timer.async_wait(asio::use_awaitable);
            if (st->over()) co_return;
            st->on_tick();
        }
    }

    static asio::awaitable<void> run_session(Self st) {
        asio::steady_timer limit(st->executor());
        limit.expires_after(st->timing_.handshake_limit);
        auto connect = dtls_connect(st->executor(), st->peer_.host, st->peer_.port, st->peer_.identity, st->peer_.key);
        auto expiry = limit.async_wait(asio::use_awaitable);
        auto outcome = co_await (std::move(connect) || std::move(expiry));
        if (st->aborted()) co_return;
        // The operators flatten the variants: a connection, a failure text, or the limit expired.
        std::string failure = "DTLS handshake timed out";
        if (auto* connection = std::get_if<std::shared_ptr<DtlsConnection>>(&outcome))
            st->connection_ = std::move(*connection);
        else if (auto* text = std::get_if<std::string>(&outcome))
            failure = std::move(*text);
        if (!st->connection_) {
            st->end_commands();
            while (auto command = st->commands().try_pop())
                if (auto* request = std::get_if<CoapRequestCommand>(&*command)) st->post(request->id, CoapFailure{failure});
            co_return;
        }
        st->message_id_ = random_value<std::uint16_t>();
        st->token_counter_ = random_value<std::uint32_t>();
        // Whichever loop ends the session first cancels the other two.
        co_await (read_loop(st) || command_loop(st) || tick_loop(st));
        st->connection_->close();
    }

    CoapPeer peer_;
    std::function<void(std::string)> on_fault_;
    CoapTiming timing_;
    std::shared_ptr<DtlsConnection> connection_;

    std::uint16_t message_id_ = 0;
    std::uint32_t token_counter_ = 0;
    std::map<CoapBytes, PendingRequest> pending_;
};

}  // namespace

std::shared_ptr<HostObject> spawn_coap_session(asio::any_io_executor executor, CoapPeer peer,
                                               std::shared_ptr<CoapCommandChannel> commands, CoapEventPost post,
                                               std::function<void(std::string)> on_fault, CoapTiming timing) {
    auto session = std::make_shared<CoapSession>(std::move(executor), std::move(peer), std::move(commands),
                                                 std::move(post), std::move(on_fault), timing);
    session->start();
    return session;
}

std::shared_ptr<HostObject> spawn_coap_session(asio::any_io_executor executor, CoapPeer peer,
                                               std::shared_ptr<CoapCommandChannel> commands, CoapEventPost post,
                                               std::function<void(std::string)> on_fault) {
    return spawn_coap_session(std::move(executor), std::move(peer), std::move(commands), std::move(post),
                              std::move(on_fault), CoapTiming{});
}

}  // namespace vorn
