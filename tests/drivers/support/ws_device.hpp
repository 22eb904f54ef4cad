// A device that speaks WebSocket on loopback (a Beast server on its own thread), for drivers that
// keep a WebSocket open: it records the request target of every upgrade and every text message
// the driver sends, in order, and sends what the test hands it to the driver connected last.
// It takes any number of connections one after another, so a driver's reconnect can be seen.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::drivers_test {

class WsDevice {
public:
    WsDevice() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~WsDevice() {
        boost::asio::post(io_, [this] {
            boost::beast::error_code ec;
            acceptor_.close(ec);
            for (auto& weak : sessions_)
                if (auto session = weak.lock()) session->ws.next_layer().close(ec);
            session_.reset();
            io_.stop();
        });
        thread_.join();
    }
    WsDevice(const WsDevice&) = delete;
    WsDevice& operator=(const WsDevice&) = delete;

    unsigned short port() const { return port_; }

    // Waits until `count` upgrades in all have been accepted; gives the request target of the last.
    std::optional<std::string> wait_connection(std::size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return targets_.size() >= count; })) return std::nullopt;
        return targets_[count - 1];
    }
    // The next text message the driver sent, in order over all connections.
    std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return !received_.empty(); })) return std::nullopt;
        auto text = std::move(received_.front());
        received_.pop_front();
        return text;
    }
    // Sends a text message on the connection in use.
    void send(std::string text) {
        boost::asio::post(io_, [this, text = std::move(text)]() mutable {
            if (!session_) return;
            session_->outgoing.push_back(std::move(text));
            if (session_->outgoing.size() == 1) write(session_);
        });
    }
    // Drops the connection in use without a closing handshake, as a device that loses power.
    void drop() {
        boost::asio::post(io_, [this] {
            boost::beast::error_code ec;
            if (session_) session_->ws.next_layer().close(ec);
        });
    }

private:
    struct Session {
        explicit Session(boost::asio::ip::tcp::socket socket) : ws(std::move(socket)) {}
        boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
        boost::beast::flat_buffer buffer;
        boost::beast::http::request<boost::beast::http::string_body> upgrade;
        std::deque<std::string> outgoing;
    };

    void accept() {
        acceptor_.async_accept([this](boost::beast::error_code ec, boost::asio::ip::tcp::socket socket) {
            if (ec) return;
            auto session = std::make_shared<Session>(std::move(socket));
            sessions_.push_back(session);
            boost::beast::http::async_read(session->ws.next_layer(), session->buffer, session->upgrade,
                                           [this, session](boost::beast::error_code ec, std::size_t) {
                                               if (!ec) upgrade(session);
                                           });
            accept();
        });
    }

    void upgrade(const std::shared_ptr<Session>& session) {
        session->ws.async_accept(session->upgrade, [this, session](boost::beast::error_code ec) {
            if (ec) return;
            session_ = session;
            {
                std::lock_guard lock(mutex_);
                targets_.push_back(std::string(session->upgrade.target()));
                changed_.notify_all();
            }
            session->buffer.clear();
            read(session);
        });
    }

    void read(const std::shared_ptr<Session>& session) {
        session->ws.async_read(session->buffer, [this, session](boost::beast::error_code ec, std::size_t) {
            if (ec) return;
            std::lock_guard lock(mutex_);
            received_.push_back(boost::beast::buffers_to_string(session->buffer.data()));
            session->buffer.clear();
            changed_.notify_all();
            read(session);
        });
    }

    void write(const std::shared_ptr<Session>& session) {
        session->ws.text(true);
        session->ws.async_write(boost::asio::buffer(session->outgoing.front()),
                                [this, session](boost::beast::error_code ec, std::size_t) {
                                    if (ec) return;
                                    session->outgoing.pop_front();
                                    if (!session->outgoing.empty()) write(session);
                                });
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::shared_ptr<Session> session_;               // the connection in use (io thread only)
    std::vector<std::weak_ptr<Session>> sessions_;  // every connection taken (io thread only)
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> targets_;
    std::deque<std::string> received_;
};

}  // namespace vorn::drivers_test
