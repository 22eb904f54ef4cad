/*
 * Plays an HTTP device for tests on one background thread. The accept loop gives each connection a
 * session, which reads a request, asks the device for the reply and writes it in pieces, then
 * reads again, holds or closes. Sessions keep themselves alive through their pending handlers. The
 * reply table, the request record and the counters are shared with the test thread under one
 * mutex, and changes to the record or counters wake the waiting calls.
 */
#include "tests/support/loopback_http_device.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>

namespace vorn::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string route_key(const std::string& method, const std::string& target) { return method + " " + target; }

std::string lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A few bytes a chunk, so a chunked body really arrives in pieces.
constexpr std::size_t kChunkBytes = 16;
// The pause between two writes of one reply: the pieces reach the client as separate reads.
constexpr std::chrono::milliseconds kPieceGap{3};

// The bytes of a formed reply, as the writes that carry them.
std::vector<std::string> reply_pieces(const DeviceReply& reply, bool keep_alive) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    if (!reply.chunked) {
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        // A reply that is not chunked goes out as a single write, head and body together.
        return {head + reply.body};
    }
    head += "Transfer-Encoding: chunked\r\n\r\n";
    std::vector<std::string> pieces{head};
    // A 40-byte body gives parts of 16, 16 and 8 bytes, sent with the hex sizes 10, 10 and 8. With
    // the head and the end marker that makes five writes.
    for (std::size_t at = 0; at < reply.body.size(); at += kChunkBytes) {
        std::string part = reply.body.substr(at, kChunkBytes);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", part.size());
        pieces.push_back(std::string(size) + "\r\n" + part + "\r\n");
    }
    // The zero-size chunk ends the body, and an empty body consists of this chunk alone.
    pieces.push_back("0\r\n\r\n");
    return pieces;
}

}  // namespace

std::string DeviceRequest::header(const std::string& name) const {
    // Names are compared exactly, which works because they were lower-cased when the request was
    // recorded.
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return {};
}

bool DeviceRequest::has(const std::string& name) const {
    // Tells a header that is absent from one sent with an empty value, which header() cannot do.
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

// One connection: read a request, answer it as the table says, and read the next while the client
// keeps the connection alive. A connection left unanswered (or after raw bytes that are not
// followed by a close) is held open until the client closes it.
class LoopbackHttpDevice::Session final : public std::enable_shared_from_this<LoopbackHttpDevice::Session> {
public:
    Session(LoopbackHttpDevice& device, tcp::socket socket, std::size_t number)
        : device_(device), socket_(std::move(socket)), timer_(socket_.get_executor()), number_(number) {}

    void start() { do_read(); }

private:
    void do_read() {
        // A parser handles one message, so each request gets a new one. The buffer is kept, since
        // it may already hold the start of the next request.
        parser_.emplace();
        parser_->body_limit(kMaxRequestBody);
        bhttp::async_read(socket_, buffer_, *parser_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        // An oversized request is answered here and never reaches the device, so it is neither
        // recorded nor counted.
        if (ec == bhttp::error::body_limit) {
            DeviceReply refused = DeviceReply::status_only(413, "Payload Too Large");
            refused.close = true;
            return write_pieces(reply_pieces(refused, false), true);
        }
        // This is also the normal end, when the client closes between two requests. It does not
        // count as closed by the client.
        if (ec) return close();
        const auto& req = parser_->get();
        DeviceRequest request;
        request.method = std::string(req.method_string());
        request.target = std::string(req.target());
        for (const auto& field : req) request.headers.emplace_back(lower(std::string(field.name_string())), std::string(field.value()));
        request.body = req.body();
        request.connection = number_;
        bool keep_alive = req.keep_alive();
        DeviceReply reply = device_.reply_for(request);

        // The order matters: a hang-up wins over everything, and raw bytes are checked before
        // silence because a reply can have both, meaning send these bytes and then stall.
        if (reply.hang_up) return close();
        if (reply.raw) {
            holding_after_write_ = reply.silent;  // a body cut short by a device that then stalls
            return write_pieces({*reply.raw}, !reply.silent);
        }
        if (reply.silent) return hold();
        // The connection stays open only if the client allows it and the reply does not ask for a
        // close. The header and the action after the write both follow this one value.
        keep_alive = keep_alive && !reply.close;
        write_pieces(reply_pieces(reply, keep_alive), !keep_alive);
    }

    void write_pieces(std::vector<std::string> pieces, bool close_after) {
        // The session owns the pieces because a write only refers to their bytes. Each one is
        // dropped after its write has completed.
        pieces_.assign(pieces.begin(), pieces.end());
        close_after_ = close_after;
        do_write();
    }

    void do_write() {
        asio::async_write(socket_, asio::buffer(pieces_.front()), beast::bind_front_handler(&Session::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t) {
        if (ec) return close();
        pieces_.pop_front();
        if (!pieces_.empty()) {
            // The gap falls only between pieces, so a reply of one piece is not delayed.
            timer_.expires_after(kPieceGap);
            timer_.async_wait([self = shared_from_this()](beast::error_code wec) {
                if (!wec) self->do_write();
            });
            return;
        }
        // Reached once the last piece is out. Closing comes first, then holding, and only a plain
        // kept-alive reply goes on to read another request.
        if (close_after_) return close();
        if (holding_after_write_) return hold();
        do_read();
    }

    // Says nothing more; notes when the client gives up and closes.
    void hold() {
        // Bytes that arrive while holding are read and thrown away. The read is there to notice
        // the end of the connection, which arrives as an error and is then counted.
        socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec) return self->hold();
            self->device_.on_closed_by_client();
        });
    }

    void close() {
        // With an error code these calls do not throw when the client is already gone.
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

    LoopbackHttpDevice& device_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::size_t number_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::deque<std::string> pieces_;
    bool close_after_ = false;
    bool holding_after_write_ = false;
    char scratch_[512];
};

// Port 0 lets the system pick a free port, which is read back in the body.
LoopbackHttpDevice::LoopbackHttpDevice() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // The accept must be pending before the thread starts, or run() would find no work and return
    // at once.
    do_accept();
    thread_ = std::thread([this] { io_.run(); });
}

LoopbackHttpDevice::~LoopbackHttpDevice() {
    // Stopping first makes run() return even with connections still open. The join then ensures
    // that no handler uses the members while they are destroyed.
    io_.stop();
    thread_.join();
}

void LoopbackHttpDevice::do_accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;
        std::size_t number;
        {
            std::lock_guard lock(mutex_);
            // Counted before the session starts, so a connection is in the total before its first
            // request is read.
            number = ++accepted_;
            changed_.notify_all();
        }
        std::make_shared<Session>(*this, std::move(socket), number)->start();
        do_accept();
    });
}

void LoopbackHttpDevice::answer(const std::string& method, const std::string& target, DeviceReply reply) {
    // The fixed reply becomes a responder that returns a copy each time, so one table serves both
    // forms.
    answer(method, target, [reply = std::move(reply)](const DeviceRequest&) { return reply; });
}

void LoopbackHttpDevice::answer(const std::string& method, const std::string& target, Responder responder) {
    std::lock_guard lock(mutex_);
    replies_[route_key(method, target)] = std::move(responder);
}

DeviceReply LoopbackHttpDevice::reply_for(const DeviceRequest& request) {
    // Chosen and recorded at once: a request counted after a test changed the answers gets the
    // new answer.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // Taken after the push, so the first request gets number 1.
    requests_.back().number = requests_.size();
    changed_.notify_all();
    auto found = replies_.find(route_key(request.method, request.target));
    // The responder runs with the mutex held. The mutex is not recursive, so a call back into the
    // device from there would deadlock.
    if (found != replies_.end()) return found->second(request);
    return DeviceReply::status_only(404, "Not Found", "not found", "text/plain");
}

void LoopbackHttpDevice::on_closed_by_client() {
    std::lock_guard lock(mutex_);
    ++closed_by_client_;
    changed_.notify_all();
}

std::vector<DeviceRequest> LoopbackHttpDevice::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t LoopbackHttpDevice::count(const std::string& method, const std::string& target) const {
    std::lock_guard lock(mutex_);
    return std::count_if(requests_.begin(), requests_.end(),
                         [&](const DeviceRequest& r) { return r.method == method && r.target == target; });
}

bool LoopbackHttpDevice::wait_count(const std::string& method, const std::string& target, std::size_t n,
                                    std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The lock is released while waiting and held again for each check, so new requests can be
    // recorded in the meantime. Requests that came in before the call count too.
    return changed_.wait_for(lock, timeout, [&] {
        return std::size_t(std::count_if(requests_.begin(), requests_.end(), [&](const DeviceRequest& r) {
                   return r.method == method && r.target == target;
               })) >= n;
    });
}

std::optional<DeviceRequest> LoopbackHttpDevice::next(const std::string& method, const std::string& target,
                                                      std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::size_t& taken = taken_[route_key(method, target)];
    std::optional<DeviceRequest> found;
    changed_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& r : requests_) {
            if (r.method != method || r.target != target) continue;
            // Skips the matches handed out before: with 2 taken, the matches numbered 0 and 1 are
            // passed over and the third is returned.
            if (seen++ == taken) {
                found = r;
                return true;
            }
        }
        return false;
    });
    // A time-out takes nothing, so the next call still looks for the same request.
    if (found) ++taken;
    return found;
}

std::size_t LoopbackHttpDevice::connections_accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::size_t LoopbackHttpDevice::closed_by_client() const {
    std::lock_guard lock(mutex_);
    return closed_by_client_;
}

bool LoopbackHttpDevice::wait_closed_by_client(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The count covers the device's whole life, so waiting for a further close needs a number
    // above the current one.
    return changed_.wait_for(lock, timeout, [&] { return closed_by_client_ >= n; });
}

}  // namespace vorn::test
