// A scripted peer on a loopback port: accepts one TCP connection on its own thread and runs a
// blocking script on it (a WebSocket server, a broken one, or one that hangs up).
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace vorn::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class ScriptedPeer {
public:
    using Script = std::function<void(tcp::socket&)>;
    explicit ScriptedPeer(Script script, const char* address = "127.0.0.1")
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this, script = std::move(script)] {
            tcp::socket socket(io_);
            beast::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec) return;
            try {
                script(socket);
            } catch (const std::exception&) {
                // the client went away mid-script; the test looks at what the client saw
            }
        });
    }
    ~ScriptedPeer() {
        // A blocked accept() is not woken by close(): knock once so an unused peer ends too.
        beast::error_code ec;
        asio::io_context knock_io;
        tcp::socket knock(knock_io);
        knock.connect(acceptor_.local_endpoint(), ec);
        // Hang up at once: a script that reads until its client hangs up may have taken the knock.
        knock.close(ec);
        if (thread_.joinable()) thread_.join();
    }
    unsigned short port() const { return port_; }
    // Waits until the script has run to its end (what it recorded is then safe to read).
    void wait() {
        if (thread_.joinable()) thread_.join();
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
};

// Reads until the client hangs up, so a close handshake can finish.
template <class Ws>
void drain(Ws& ws) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!ec) ws.read(buffer, ec);
}

}  // namespace vorn::test
