// A device's own web server on loopback for the driver tests: Beast HTTP/1.1 sessions with
// keep-alive, over plain TCP or TLS (a certificate of the loopback CA, which a driver's verifying
// fetch trusts after trust_loopback_ca()). It answers from a table the test sets and changes as it
// goes, and records every request so that a test can check what the driver sent.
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
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/drivers/support/loopback_certificates.hpp"

namespace vorn::drivers_test {

// One request as the device read it.
struct DeviceRequest {
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
    std::size_t connection = 0;                                 // 1 for the first connection the device took

    std::string path() const { return target.substr(0, target.find('?')); }
    std::string query() const {
        auto mark = target.find('?');
        return mark == std::string::npos ? std::string() : target.substr(mark + 1);
    }
    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return {};
    }
    bool has(const std::string& name) const {
        return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    }
};

// How the device answers a request.
struct DeviceAnswer {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    bool chunked = false;  // chunked transfer coding instead of a length
    bool close = false;    // close the connection after the answer
    bool silent = false;   // never answer: the request is held and its connection stays open
    bool drop = false;     // close the connection without a word
};

inline DeviceAnswer json_answer(std::string body, unsigned status = 200) {
    DeviceAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

class HttpDevice {
public:
    enum class Scheme { http, https };

    explicit HttpDevice(Scheme scheme = Scheme::http)
        : tls_(boost::asio::ssl::context::tls_server),
          acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          https_(scheme == Scheme::https) {
        if (https_) {
            const auto& certificates = LoopbackCertificates::get();
            tls_.use_certificate_chain(boost::asio::buffer(certificates.server_certificate_pem()));
            tls_.use_private_key(boost::asio::buffer(certificates.server_key_pem()), boost::asio::ssl::context::pem);
        }
        port_ = acceptor_.local_endpoint().port();
        do_accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~HttpDevice() {
        io_.stop();
        thread_.join();
        std::lock_guard lock(mutex_);
        held_.clear();
    }
    HttpDevice(const HttpDevice&) = delete;
    HttpDevice& operator=(const HttpDevice&) = delete;

    unsigned short port() const { return port_; }
    std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }

    // From now on, requests for "METHOD /path" (the target without its query) get `answer`.
    void answer(const std::string& method_path, DeviceAnswer answer) {
        std::lock_guard lock(mutex_);
        standing_[method_path] = std::move(answer);
    }
    // The next request for "METHOD /path" gets `answer`, before any standing one (queued in order).
    void answer_once(const std::string& method_path, DeviceAnswer answer) {
        std::lock_guard lock(mutex_);
        once_[method_path].push_back(std::move(answer));
    }
    // Every request, whatever its path, from now on (a device that went wrong).
    void answer_all(std::optional<DeviceAnswer> answer) {
        std::lock_guard lock(mutex_);
        all_ = std::move(answer);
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
    bool wait_count(const std::string& method_path, std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_locked(method_path) >= count; });
    }
    std::size_t count(const std::string& method_path) const {
        std::lock_guard lock(mutex_);
        return count_locked(method_path);
    }
    std::vector<DeviceRequest> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }

private:
    // One connection: read a request, answer it, and read the next while the peer keeps it alive.
    template <class Stream>
    class Session final : public std::enable_shared_from_this<Session<Stream>> {
    public:
        template <class... Args>
        Session(HttpDevice& device, std::size_t number, Args&&... args)
            : stream_(std::forward<Args>(args)...), device_(device), number_(number) {}

        void run() {
            if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>) {
                do_read();
            } else {
                boost::beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(10));
                stream_.async_handshake(boost::asio::ssl::stream_base::server,
                                        [self = this->shared_from_this()](boost::beast::error_code ec) { self->on_handshake(ec); });
            }
        }

    private:
        void on_handshake(boost::beast::error_code ec) {
            if (ec) return;
            do_read();
        }
        void do_read() {
            boost::beast::get_lowest_layer(stream_).expires_never();
            parser_.emplace();
            parser_->body_limit(1024 * 1024);  // no driver here sends more
            boost::beast::http::async_read(stream_, buffer_, *parser_,
                                           [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) { self->on_read(ec); });
        }
        void on_read(boost::beast::error_code ec) {
            if (ec) return;  // the peer closed, or sent something that is no request
            auto req = parser_->release();
            DeviceRequest seen;
            seen.method = std::string(req.method_string());
            seen.target = std::string(req.target());
            seen.body = req.body();
            seen.connection = number_;
            for (const auto& field : req) {
                std::string name(field.name_string());
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
                seen.headers.emplace_back(std::move(name), std::string(field.value()));
            }
            DeviceAnswer answer = device_.record(std::move(seen));
            if (answer.drop) {
                boost::beast::error_code ignored;
                boost::beast::get_lowest_layer(stream_).socket().close(ignored);
                return;
            }
            if (answer.silent) {
                device_.hold(this->shared_from_this());
                return;
            }
            res_ = {static_cast<boost::beast::http::status>(answer.status), req.version()};
            res_.set(boost::beast::http::field::server, "loopback-device");
            if (!answer.content_type.empty()) res_.set(boost::beast::http::field::content_type, answer.content_type);
            for (const auto& [name, value] : answer.headers) res_.insert(name, value);
            res_.body() = answer.body;
            res_.keep_alive(req.keep_alive() && !answer.close);
            if (answer.chunked) res_.chunked(true);
            else res_.prepare_payload();
            boost::beast::http::async_write(stream_, res_,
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
        std::size_t number_;
        boost::beast::flat_buffer buffer_;
        std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
        boost::beast::http::response<boost::beast::http::string_body> res_;
    };

    static std::string key_of(const DeviceRequest& req) { return req.method + " " + req.path(); }

    std::size_t count_locked(const std::string& method_path) const {
        return static_cast<std::size_t>(
            std::count_if(seen_.begin(), seen_.end(), [&](const DeviceRequest& r) { return key_of(r) == method_path; }));
    }

    void do_accept() {
        acceptor_.async_accept([this](boost::beast::error_code ec, boost::asio::ip::tcp::socket socket) {
            if (ec) return;
            std::size_t number;
            {
                std::lock_guard lock(mutex_);
                number = ++connections_;
            }
            if (https_) {
                std::make_shared<Session<boost::beast::ssl_stream<boost::beast::tcp_stream>>>(*this, number, std::move(socket), tls_)->run();
            } else {
                std::make_shared<Session<boost::beast::tcp_stream>>(*this, number, std::move(socket))->run();
            }
            changed_.notify_all();
            do_accept();
        });
    }

    DeviceAnswer record(DeviceRequest req) {
        std::lock_guard lock(mutex_);
        const std::string key = key_of(req);
        seen_.push_back(std::move(req));
        taken_.push_back(false);
        changed_.notify_all();
        if (all_) return *all_;
        if (auto queued = once_.find(key); queued != once_.end() && !queued->second.empty()) {
            DeviceAnswer answer = std::move(queued->second.front());
            queued->second.pop_front();
            return answer;
        }
        if (auto standing = standing_.find(key); standing != standing_.end()) return standing->second;
        DeviceAnswer missing;
        missing.status = 404;
        missing.body = "not found";
        missing.content_type = "text/plain";
        return missing;
    }

    void hold(std::shared_ptr<void> session) {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(session));
    }

    boost::asio::ssl::context tls_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    bool https_;
    unsigned short port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, DeviceAnswer> standing_;
    std::map<std::string, std::deque<DeviceAnswer>> once_;
    std::optional<DeviceAnswer> all_;
    std::vector<DeviceRequest> seen_;
    std::vector<bool> taken_;
    std::vector<std::shared_ptr<void>> held_;  // sessions kept silent, with their connections open
    std::size_t connections_ = 0;
};

}  // namespace vorn::drivers_test
