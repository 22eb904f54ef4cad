// A device that speaks HTTP/1.1 on a loopback port, for the drivers that reach theirs over HTTP:
// a Beast server on a thread of its own that records each request and answers it with what the
// test's responder returns (JSON, text, bytes, a chunked body, an error status, HTML), or holds
// the connection without answering, as a hung device does. Given a server TLS context, it speaks
// HTTPS instead, as devices with their own certificates do.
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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn::drivers_test {

struct DeviceRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::string query;                                          // after "?", as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return {};
    }
};

struct DeviceReply {
    // How the device answers: whole, in chunks, never (it keeps the connection and says nothing),
    // with its head and a first part of the body then nothing more, or by closing the connection.
    enum class Shape { Whole, Chunked, Silent, StallAfterHead, Close };

    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    Shape shape = Shape::Whole;
    bool keep_alive = true;
    std::vector<std::pair<std::string, std::string>> headers = {};  // further header lines, such as Set-Cookie
};

inline DeviceReply json_reply(std::string body) { return DeviceReply{200, std::move(body)}; }
inline DeviceReply text_reply(unsigned status, std::string body, std::string content_type = "text/plain") {
    return DeviceReply{status, std::move(body), std::move(content_type)};
}

class HttpDevice {
public:
    using Responder = std::function<DeviceReply(const DeviceRequest&)>;
    // Request bodies beyond this are refused (no driver sends one near it).
    static constexpr std::size_t kMaxRequestBytes = 1024 * 1024;

    // `tls`, when given, must outlive the device.
    explicit HttpDevice(Responder responder, boost::asio::ssl::context* tls = nullptr)
        : tls_(tls),
          state_(std::make_shared<State>()),
          acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        state_->responder = std::move(responder);
        port_ = acceptor_.local_endpoint().port();
        do_accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~HttpDevice() {
        boost::asio::post(io_, [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
            for (auto& weak : state_->sessions)
                if (auto session = weak.lock()) session->close();
            state_->held.clear();
        });
        work_.reset();
        thread_.join();
    }
    HttpDevice(const HttpDevice&) = delete;
    HttpDevice& operator=(const HttpDevice&) = delete;

    unsigned short port() const { return port_; }
    // The "host" of a driver's connection: the address and this device's port.
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // Replaces the responder, for a device that changes its answers from a point on.
    void respond_with(Responder responder) {
        std::lock_guard lock(state_->mutex);
        state_->responder = std::move(responder);
    }
    std::vector<DeviceRequest> requests() const {
        std::lock_guard lock(state_->mutex);
        return state_->requests;
    }
    // Waits until the device has seen at least `count` requests in all.
    bool wait_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
    }
    // The connections the device has accepted so far.
    std::size_t connections() const {
        std::lock_guard lock(state_->mutex);
        return state_->connections;
    }

private:
    class SessionBase {
    public:
        virtual ~SessionBase() = default;
        virtual void close() = 0;
    };
    template <class Stream>
    class Session;
    using PlainStream = boost::beast::tcp_stream;
    using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    struct State {
        mutable std::mutex mutex;
        std::condition_variable_any changed;
        Responder responder;
        std::vector<DeviceRequest> requests;
        std::size_t connections = 0;
        std::vector<std::weak_ptr<SessionBase>> sessions;  // io thread only
        std::vector<std::shared_ptr<SessionBase>> held;     // connections left without an answer (io thread only)
    };

    // One connection: read a request, answer it, read the next while the reply keeps it alive.
    template <class Stream>
    class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
    public:
        template <class... Args>
        Session(std::shared_ptr<State> state, Args&&... args) : stream_(std::forward<Args>(args)...), state_(std::move(state)) {}

        void start() {
            if constexpr (std::is_same_v<Stream, TlsStream>) {
                stream_.async_handshake(boost::asio::ssl::stream_base::server,
                                        [self = this->shared_from_this()](boost::beast::error_code ec) {
                                            if (!ec) self->do_read();
                                        });
            } else {
                do_read();
            }
        }
        void close() override {
            boost::system::error_code ec;
            auto& socket = boost::beast::get_lowest_layer(stream_).socket();
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
            socket.close(ec);
        }

    private:
        void do_read() {
            parser_.emplace();
            parser_->body_limit(kMaxRequestBytes);
            boost::beast::http::async_read(stream_, buffer_, *parser_,
                                           [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
                                               self->on_read(ec);
                                           });
        }

        void on_read(boost::beast::error_code ec) {
            if (ec) return;  // the driver closed, or sent something that is no HTTP request
            const auto& req = parser_->get();
            DeviceRequest seen;
            seen.method = std::string(req.method_string());
            seen.target = std::string(req.target());
            auto mark = seen.target.find('?');
            seen.path = seen.target.substr(0, mark);
            seen.query = mark == std::string::npos ? "" : seen.target.substr(mark + 1);
            for (const auto& field : req) {
                std::string name(field.name_string());
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                seen.headers.emplace_back(name, std::string(field.value()));
            }
            seen.body = req.body();
            Responder responder;
            {
                std::lock_guard lock(state_->mutex);
                responder = state_->responder;
            }
            DeviceReply reply = responder(seen);
            {
                std::lock_guard lock(state_->mutex);
                state_->requests.push_back(std::move(seen));
            }
            state_->changed.notify_all();
            answer(reply, req.keep_alive());
        }

        void answer(const DeviceReply& reply, bool request_keeps_alive) {
            namespace http = boost::beast::http;
            if (reply.shape == DeviceReply::Shape::Silent || reply.shape == DeviceReply::Shape::StallAfterHead)
                state_->held.push_back(this->shared_from_this());  // open until the device ends
            if (reply.shape == DeviceReply::Shape::Silent) return;
            if (reply.shape == DeviceReply::Shape::Close) return close();
            if (reply.shape == DeviceReply::Shape::StallAfterHead) {
                raw_ = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\nContent-Type: " + reply.content_type +
                       "\r\nContent-Length: " + std::to_string(reply.body.size() * 2 + 1) + "\r\n\r\n" + reply.body;
                boost::asio::async_write(stream_, boost::asio::buffer(raw_),
                                         [self = this->shared_from_this()](boost::beast::error_code, std::size_t) {});
                return;
            }
            response_ = {};
            response_.result(reply.status);
            response_.version(11);
            response_.set(http::field::content_type, reply.content_type);
            for (const auto& [name, value] : reply.headers) response_.insert(name, value);
            response_.body() = reply.body;
            response_.keep_alive(reply.keep_alive && request_keeps_alive);
            if (reply.shape == DeviceReply::Shape::Chunked) response_.chunked(true);
            else response_.prepare_payload();
            http::async_write(stream_, response_, [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
                self->on_write(ec);
            });
        }

        void on_write(boost::beast::error_code ec) {
            if (ec) return;
            if (!response_.keep_alive()) return close();
            do_read();
        }

        Stream stream_;
        std::shared_ptr<State> state_;
        boost::beast::flat_buffer buffer_;
        std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
        boost::beast::http::response<boost::beast::http::string_body> response_;
        std::string raw_;
    };

    void do_accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
            if (ec) return;  // closed at the end
            {
                std::lock_guard lock(state_->mutex);
                ++state_->connections;
            }
            if (tls_) {
                auto session = std::make_shared<Session<TlsStream>>(state_, std::move(socket), *tls_);
                state_->sessions.push_back(session);
                session->start();
            } else {
                auto session = std::make_shared<Session<PlainStream>>(state_, std::move(socket));
                state_->sessions.push_back(session);
                session->start();
            }
            do_accept();
        });
    }

    boost::asio::ssl::context* tls_;
    std::shared_ptr<State> state_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace vorn::drivers_test
