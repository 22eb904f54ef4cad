// A real HTTP server on a loopback port for tests, and a small blocking client to talk to it.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <memory>
#include <string>

#include "server/http/http_server.hpp"
#include "server/util/async.hpp"

namespace vorn::test {

namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Serves `router` on 127.0.0.1 at a free port until destroyed (the runtime must still run then).
// The accept loop shares the acceptor and runs on a strand of its own, where the acceptor is closed.
class LoopbackServer {
public:
    LoopbackServer(AsyncRuntime& runtime, std::shared_ptr<const http::Router> router, http::ServeOptions options = {})
        : strand_(boost::asio::make_strand(runtime.io())),
          acceptor_(std::make_shared<tcp::acceptor>(runtime.io(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))) {
        // Port 0 above asks for any free port, and the real number is known once the acceptor is
        // bound.
        port_ = acceptor_->local_endpoint().port();
        // The coroutine gets its own share of the acceptor, and running it on the strand keeps it
        // from overlapping with the close in the destructor.
        boost::asio::co_spawn(strand_, http::serve(acceptor_, std::move(router), std::move(options)), boost::asio::detached);
    }
    ~LoopbackServer() {
        std::promise<void> closed;
        // The close is posted to the strand because an acceptor must not be used from two threads
        // at once.
        boost::asio::post(strand_, [this, &closed] {
            boost::system::error_code ec;
            acceptor_->close(ec);
            closed.set_value();
        });
        // The posted task refers to this object and to the local promise, so the destructor must
        // not return before it ran. If the runtime no longer runs, this waits forever.
        closed.get_future().wait();
    }
    unsigned short port() const { return port_; }

private:
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::shared_ptr<tcp::acceptor> acceptor_;
    unsigned short port_;
};

struct Reply {
    unsigned status = 0;
    std::string body;
    bhttp::fields headers;
};

// One request on a fresh connection.
inline Reply request(unsigned short port, bhttp::verb method, const std::string& target, const std::string& body = {},
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // The calls below are blocking, so this context never has to be run.
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // 11 is Beast's notation for HTTP/1.1.
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    // set() replaces, so of two headers with the same name the last stays, and a given Host
    // overrides the one above.
    for (auto& [k, v] : headers) req.set(k, v);
    // A POST or PUT with an empty body still gets a Content-Length of 0, while a GET without a
    // body gets none.
    if (!body.empty() || method == bhttp::verb::post || method == bhttp::verb::put) {
        req.body() = body;
        req.prepare_payload();
    }
    bhttp::write(stream, req);
    boost::beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // Lifts the parser's default size limit so that large responses can be read whole.
    parser.body_limit(boost::none);
    // The answer to HEAD may announce a length without sending a body, and the read would
    // otherwise wait for those bytes.
    if (method == bhttp::verb::head) parser.skip(true);
    bhttp::read(stream, buffer, parser);
    auto res = parser.release();
    Reply out;
    out.status = res.result_int();
    out.body = res.body();
    // insert() keeps repeated headers, such as several Set-Cookie lines, where set() would leave
    // one.
    for (auto& f : res) out.headers.insert(f.name_string(), f.value());
    return out;
}

inline Reply get(unsigned short port, const std::string& target) { return request(port, bhttp::verb::get, target); }
inline Reply post(unsigned short port, const std::string& target, const std::string& body) {
    return request(port, bhttp::verb::post, target, body);
}

// Sends raw bytes and returns everything the server answers until it closes or `timeout` passes.
inline std::string raw_exchange(unsigned short port, const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    boost::asio::write(stream.socket(), boost::asio::buffer(bytes));
    std::string out;
    char buf[4096];
    // The handler starts the next read with itself. It captures by reference, so it works only
    // while this function's locals live, and it runs only inside run_for below.
    std::function<void(boost::beast::error_code, std::size_t)> on_read = [&](boost::beast::error_code ec, std::size_t n) {
        out.append(buf, n);
        if (!ec) stream.async_read_some(boost::asio::buffer(buf), on_read);
    };
    stream.async_read_some(boost::asio::buffer(buf), on_read);
    // Returns early once a read fails, for example because the server closed, since no work is
    // left then. On a time-out the bytes received so far are returned.
    io.run_for(timeout);
    return out;
}

// A blocking WebSocket client for "/ws"-style routes.
class WsClient {
public:
    explicit WsClient(unsigned short port, const std::string& target = "/ws", const std::string& cookie = {}) : ws_(io_) {
        ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        // Must be set before the handshake, because it adds the cookie to the upgrade request sent
        // there.
        ws_.set_option(boost::beast::websocket::stream_base::decorator([cookie](boost::beast::websocket::request_type& req) {
            if (!cookie.empty()) req.set(bhttp::field::cookie, cookie);
        }));
        ws_.handshake("127.0.0.1", target);
    }
    void send(const std::string& text) {
        ws_.text(true);
        ws_.write(boost::asio::buffer(text));
    }
    // The next text message; throws on timeout or close.
    std::string read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        boost::beast::flat_buffer buffer;
        boost::beast::error_code result = boost::asio::error::timed_out;
        bool done = false;
        ws_.async_read(buffer, [&](boost::beast::error_code ec, std::size_t) { result = ec; done = true; });
        // A context that ran out of work in an earlier call stays stopped, and without the restart
        // run_for would return at once.
        io_.restart();
        io_.run_for(timeout);
        if (!done) {
            // The pending read still refers to the locals here. Closing the socket makes it finish
            // with an error, and the run below lets its handler complete before they go away. The
            // client cannot be used for more messages afterwards.
            ws_.next_layer().socket().close();
            io_.restart();
            io_.run();
            throw std::runtime_error("no message within the time-out");
        }
        // A close by the server arrives here as an error code and is thrown.
        if (result) throw boost::system::system_error(result);
        return boost::beast::buffers_to_string(buffer.data());
    }
    boost::beast::websocket::stream<boost::beast::tcp_stream>& stream() { return ws_; }

private:
    // Declared before the stream, which is built on it and must be destroyed first.
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
};

}  // namespace vorn::test
