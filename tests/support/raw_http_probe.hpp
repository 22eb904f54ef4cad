// A client that speaks raw bytes to an HTTP server, as a conformance probe does: it writes what the
// test gives, as separate writes, and splits what comes back into answers (interim ones included),
// noting whether the server closed the connection after them.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vorn::test {

struct HttpExchange {
    std::vector<unsigned> statuses;  // each answer's in order; 0 for trailing bytes that are no whole answer
    std::vector<std::string> bodies;
    bool closed = false;  // the server closed the connection
    std::string bytes;    // everything it sent
};

class RawHttpProbe {
public:
    explicit RawHttpProbe(unsigned short port) : socket_(io_) {
        socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        socket_.set_option(boost::asio::ip::tcp::no_delay(true));
    }

    void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

    // Reads until what came holds `marker`; false when the server closed first or no such bytes came
    // within `limit`.
    bool read_until(const std::string& marker, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (received_.find(marker) != std::string::npos) return true;
        read([&](bool closed) { return closed || received_.find(marker) != std::string::npos; }, limit);
        return received_.find(marker) != std::string::npos;
    }

    // Reads until the server closes the connection, or `limit` (far beyond any wait of the server's)
    // has passed; then `closed` stays false.
    HttpExchange finish(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        HttpExchange out;
        read([&](bool closed) { return out.closed = closed; }, limit);
        out.bytes = received_;
        namespace bhttp = boost::beast::http;
        boost::asio::const_buffer rest(received_.data(), received_.size());
        while (rest.size() > 0) {
            bhttp::response_parser<bhttp::string_body> parser;
            parser.eager(true);
            boost::beast::error_code ec;
            std::size_t used = parser.put(rest, ec);
            if (ec || !parser.is_done()) {
                out.statuses.push_back(0);
                out.bodies.emplace_back(static_cast<const char*>(rest.data()), rest.size());
                break;
            }
            out.statuses.push_back(parser.get().result_int());
            out.bodies.push_back(parser.get().body());
            rest += used;
        }
        return out;
    }

private:
    // Reads until `done(closed)` says so or `limit` has passed.
    void read(const std::function<bool(bool)>& done, std::chrono::milliseconds limit) {
        char buf[4096];
        bool finished = false;
        std::function<void(boost::system::error_code, std::size_t)> on_read = [&](boost::system::error_code ec, std::size_t n) {
            received_.append(buf, n);
            if (ec == boost::asio::error::operation_aborted) return;  // the time was up
            if (done(static_cast<bool>(ec))) finished = true;
            else socket_.async_read_some(boost::asio::buffer(buf), on_read);
        };
        socket_.async_read_some(boost::asio::buffer(buf), on_read);
        io_.restart();
        io_.run_for(limit);
        if (!finished) {
            socket_.cancel();
            io_.restart();
            io_.run();
        }
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::string received_;
};

}  // namespace vorn::test
