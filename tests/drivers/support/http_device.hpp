// A device's own web server on loopback, for the drivers that reach theirs over HTTP: Beast
// HTTP/1.1 sessions with keep-alive on a thread of their own, over plain TCP or TLS (the test PKI's
// "server" certificate, trusted once trust_test_ca.hpp is included). Each request is recorded and
// answered with what the test's responder returns: JSON, text, bytes, a chunked body, an error
// status, HTML, no answer at all (a hung device), half a body, a dropped connection, or an answer
// held back until the test lets it go (a slow device).
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/fixtures/fetch/tls_peers.hpp"

namespace vorn::drivers_test {

// One request as the device read it.
struct DeviceRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::string query;                                          // after "?", as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
    std::string body;

    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return {};
    }
    bool has(const std::string& name) const {
        return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    }
};

struct DeviceReply {
    // How the device answers: whole, in chunks, never (it keeps the connection and says nothing),
    // with its head and a first part of the body then nothing more, by closing the connection
    // without a word, or whole but only once the test calls answer_held().
    enum class Shape { Whole, Chunked, Silent, StallAfterHead, Close, Later };

    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";  // empty: no Content-Type
    Shape shape = Shape::Whole;
    bool keep_alive = true;  // false: the connection closes after the answer
    std::vector<std::pair<std::string, std::string>> headers = {};
};

inline DeviceReply json_reply(std::string body, unsigned status = 200) { return DeviceReply{status, std::move(body)}; }
// `reply`, held back until the test calls answer_held().
inline DeviceReply later(DeviceReply reply) {
    reply.shape = DeviceReply::Shape::Later;
    return reply;
}
inline DeviceReply text_reply(unsigned status, std::string body, std::string content_type = "text/plain") {
    return DeviceReply{status, std::move(body), std::move(content_type)};
}

// The requests a device saw, one a line, for a failure message.
inline std::string describe(const std::vector<DeviceRequest>& requests) {
    std::string out;
    for (auto& r : requests) out += "\n  " + r.method + " " + r.target + " " + r.body.substr(0, 300);
    return out;
}

class HttpDevice {
public:
    using Responder = std::function<DeviceReply(const DeviceRequest&)>;
    enum class Scheme { http, https };
    // Request bodies beyond this are refused (no driver sends one near it).
    static constexpr std::size_t kMaxRequestBytes = 1024 * 1024;

    explicit HttpDevice(Responder responder, Scheme scheme = Scheme::http)
        : responder_(std::move(responder)),
          tls_(boost::asio::ssl::context::tls_server),
          acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          https_(scheme == Scheme::https) {
        if (https_) {
            const auto& pki = test::TestPki::get();
            tls_.use_certificate_chain_file(pki.path("server.pem"));
            tls_.use_private_key_file(pki.path("server.key"), boost::asio::ssl::context::pem);
        }
        port_ = acceptor_.local_endpoint().port();
        do_accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    // HTTPS with a certificate of the test's own (self-signed, say); `tls` must outlive the device.
    HttpDevice(Responder responder, boost::asio::ssl::context* tls) : HttpDevice(std::move(responder), Scheme::http) {
        external_tls_ = tls;
        https_ = tls != nullptr;
    }
    ~HttpDevice() {
        io_.stop();
        thread_.join();
        std::lock_guard lock(mutex_);
        held_.clear();  // their sockets go before the io_context does
        later_.clear();
    }
    HttpDevice(const HttpDevice&) = delete;
    HttpDevice& operator=(const HttpDevice&) = delete;

    unsigned short port() const { return port_; }
    // The "host" of a driver's connection: the address and this device's port.
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // Answers from now on with another responder (a device that changes its mind).
    void respond_with(Responder responder) {
        std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }

    std::vector<DeviceRequest> requests() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Waits until the device has seen at least `count` requests in all.
    bool wait_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
    }
    // Waits for the next request for "METHOD /path" not yet taken by an earlier call, and takes it.
    std::optional<DeviceRequest> next(const std::string& method_path, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        std::optional<DeviceRequest> found;
        changed_.wait_for(lock, timeout, [&] {
            for (std::size_t i = 0; i < seen_.size(); ++i) {
                if (taken_[i] || key_of(seen_[i]) != method_path) continue;
                taken_[i] = true;
                found = seen_[i];
                return true;
            }
            return false;
        });
        return found;
    }
    // Waits until `count` requests for "METHOD /path" arrived in all.
    bool wait_count(const std::string& method_path, std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_locked(method_path) >= count; });
    }
    std::size_t count(const std::string& method_path) const {
        std::lock_guard lock(mutex_);
        return count_locked(method_path);
    }
    // Sends the answers held back so far (Shape::Later), in the order their requests came; gives
    // how many there were.
    std::size_t answer_held() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(later_);
        }
        for (auto& send : held) boost::asio::post(io_, std::move(send));
        return held.size();
    }
    // The connections the device has accepted so far.
    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }

private:
    // One connection: read a request, answer it, and read the next while the answer keeps it alive.
    template <class Stream>
    class Session final : public std::enable_shared_from_this<Session<Stream>> {
    public:
        template <class... Args>
        explicit Session(HttpDevice& device, Args&&... args) : stream_(std::forward<Args>(args)...), device_(device) {}

        void run() {
            if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>) {
                do_read();
            } else {
                boost::beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(10));
                stream_.async_handshake(boost::asio::ssl::stream_base::server,
                                        [self = this->shared_from_this()](boost::beast::error_code ec) {
                                            if (!ec) self->do_read();
                                        });
            }
        }

    private:
        void do_read() {
            boost::beast::get_lowest_layer(stream_).expires_never();
            parser_.emplace();
            parser_->body_limit(kMaxRequestBytes);
            boost::beast::http::async_read(stream_, buffer_, *parser_,
                                           [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) { self->on_read(ec); });
        }

        void on_read(boost::beast::error_code ec) {
            if (ec) return;  // the driver closed, or sent something that is no HTTP request
            auto req = parser_->release();
            DeviceRequest seen;
            seen.method = std::string(req.method_string());
            seen.target = std::string(req.target());
            auto mark = seen.target.find('?');
            seen.path = seen.target.substr(0, mark);
            seen.query = mark == std::string::npos ? "" : seen.target.substr(mark + 1);
            for (const auto& field : req) {
                std::string name(field.name_string());
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
                seen.headers.emplace_back(std::move(name), std::string(field.value()));
            }
            seen.body = req.body();
            answer(device_.record(std::move(seen)), req.keep_alive(), req.version());
        }

        void answer(const DeviceReply& reply, bool request_keeps_alive, unsigned version) {
            namespace http = boost::beast::http;
            using Shape = DeviceReply::Shape;
            if (reply.shape == Shape::Later) {
                DeviceReply whole = reply;
                whole.shape = Shape::Whole;
                device_.hold_answer([self = this->shared_from_this(), whole, request_keeps_alive, version] {
                    self->answer(whole, request_keeps_alive, version);
                });
                return;
            }
            if (reply.shape == Shape::Close) {
                boost::beast::error_code ignored;
                boost::beast::get_lowest_layer(stream_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
                boost::beast::get_lowest_layer(stream_).socket().close(ignored);
                return;
            }
            if (reply.shape == Shape::Silent || reply.shape == Shape::StallAfterHead)
                device_.hold(this->shared_from_this());  // open until the device ends
            if (reply.shape == Shape::Silent) return;
            if (reply.shape == Shape::StallAfterHead) {
                raw_ = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\nContent-Type: " + reply.content_type +
                       "\r\nContent-Length: " + std::to_string(reply.body.size() * 2 + 1) + "\r\n\r\n" + reply.body;
                boost::asio::async_write(stream_, boost::asio::buffer(raw_),
                                         [self = this->shared_from_this()](boost::beast::error_code, std::size_t) {});
                return;
            }
            res_ = {static_cast<http::status>(reply.status), version};
            if (!reply.content_type.empty()) res_.set(http::field::content_type, reply.content_type);
            for (const auto& [name, value] : reply.headers) res_.insert(name, value);
            res_.body() = reply.body;
            res_.keep_alive(reply.keep_alive && request_keeps_alive);
            if (reply.shape == Shape::Chunked) res_.chunked(true);
            else res_.prepare_payload();
            http::async_write(stream_, res_,
                              [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) { self->on_write(ec); });
        }

        void on_write(boost::beast::error_code ec) {
            if (ec) return;
            if (res_.need_eof()) {
                boost::beast::error_code ignored;
                boost::beast::get_lowest_layer(stream_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
                return;
            }
            do_read();
        }

        Stream stream_;
        HttpDevice& device_;
        boost::beast::flat_buffer buffer_;
        std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
        boost::beast::http::response<boost::beast::http::string_body> res_;
        std::string raw_;
    };

    static std::string key_of(const DeviceRequest& req) { return req.method + " " + req.path; }

    std::size_t count_locked(const std::string& method_path) const {
        return static_cast<std::size_t>(
            std::count_if(seen_.begin(), seen_.end(), [&](const DeviceRequest& r) { return key_of(r) == method_path; }));
    }

    void do_accept() {
        acceptor_.async_accept([this](boost::beast::error_code ec, boost::asio::ip::tcp::socket socket) {
            if (ec) return;
            {
                std::lock_guard lock(mutex_);
                ++connections_;
            }
            if (https_) {
                std::make_shared<Session<boost::beast::ssl_stream<boost::beast::tcp_stream>>>(*this, std::move(socket), external_tls_ ? *external_tls_ : tls_)->run();
            } else {
                std::make_shared<Session<boost::beast::tcp_stream>>(*this, std::move(socket))->run();
            }
            do_accept();
        });
    }

    // The responder's answer to a request, which is then recorded: a test that saw it may rely on
    // the responder having taken it.
    DeviceReply record(DeviceRequest req) {
        Responder responder;
        {
            std::lock_guard lock(mutex_);
            responder = responder_;
        }
        DeviceReply reply = responder(req);
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(std::move(req));
            taken_.push_back(false);
        }
        changed_.notify_all();
        return reply;
    }

    void hold(std::shared_ptr<void> session) {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(session));
    }

    void hold_answer(std::function<void()> send) {
        std::lock_guard lock(mutex_);
        later_.push_back(std::move(send));
    }

    Responder responder_;  // called on the device's thread, under the mutex's guard when replaced
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<DeviceRequest> seen_;
    std::vector<bool> taken_;
    std::size_t connections_ = 0;
    std::vector<std::shared_ptr<void>> held_;  // sessions left without an answer, their connections open
    std::vector<std::function<void()>> later_;  // answers held back, each holding its session

    boost::asio::ssl::context tls_;
    boost::asio::ssl::context* external_tls_ = nullptr;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    bool https_;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace vorn::drivers_test
