// A device that speaks HTTP on a loopback port, played from the test's side: a Beast server on a
// thread of its own that answers each request from a table of replies the test sets (and may change
// between polls), keeps connections alive when the client asks it to, and records every request.
// Replies can come whole, in chunked transfer coding, as exact raw bytes, or not at all (a device
// that stops answering keeps the connection open and says nothing).
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::test {

struct DeviceRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
    std::string body;
    std::size_t connection = 0;  // which connection carried it: 1 for the first accepted
    std::size_t number = 0;      // its place among all requests the device took: 1 for the first

    // The first value of a header (name in lower case), or "" when absent.
    std::string header(const std::string& name) const;
    bool has(const std::string& name) const;
};

struct DeviceReply {
    unsigned status = 200;
    std::string reason = "OK";
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool chunked = false;             // the body in chunked transfer coding, each chunk written on its own
    bool close = false;               // "Connection: close", and the device closes after the reply
    std::optional<std::string> raw;   // exactly these bytes instead of a formed reply, then a close
    bool silent = false;              // never answers (after `raw`: never closes); the connection stays open
    bool hang_up = false;             // closes the connection without a word

    static DeviceReply json(std::string body) { return DeviceReply{.body = std::move(body)}; }
    static DeviceReply xml(std::string body) { return DeviceReply{.content_type = "text/xml", .body = std::move(body)}; }
    static DeviceReply text(std::string body) { return DeviceReply{.content_type = "text/plain", .body = std::move(body)}; }
    static DeviceReply status_only(unsigned status, std::string reason, std::string body = {},
                                   std::string content_type = "text/html") {
        return DeviceReply{.status = status, .reason = std::move(reason), .content_type = std::move(content_type),
                           .body = std::move(body)};
    }
    static DeviceReply bytes(std::string raw) { return DeviceReply{.raw = std::move(raw)}; }
    static DeviceReply silence() { return DeviceReply{.silent = true}; }
    static DeviceReply hangup() { return DeviceReply{.hang_up = true}; }
};

class LoopbackHttpDevice {
public:
    static constexpr std::chrono::milliseconds kWaitLimit{10000};
    // Longer request bodies are refused with 413; no driver sends anything near it.
    static constexpr std::size_t kMaxRequestBody = 1024 * 1024;

    LoopbackHttpDevice();
    ~LoopbackHttpDevice();
    LoopbackHttpDevice(const LoopbackHttpDevice&) = delete;
    LoopbackHttpDevice& operator=(const LoopbackHttpDevice&) = delete;

    unsigned short port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    using Responder = std::function<DeviceReply(const DeviceRequest&)>;

    // The reply to every request with this method and target (path and query, exactly as sent);
    // a later call replaces it. Requests nobody set a reply for get 404.
    void answer(const std::string& method, const std::string& target, DeviceReply reply);
    // A reply made for each request, for protocols that say everything in the body (JSON-RPC).
    // It runs on the device's thread under the device's lock: it must not call the device.
    void answer(const std::string& method, const std::string& target, Responder responder);

    std::vector<DeviceRequest> requests() const;
    std::size_t count(const std::string& method, const std::string& target) const;
    // Waits until at least `n` requests with this method and target came in all.
    bool wait_count(const std::string& method, const std::string& target, std::size_t n,
                    std::chrono::milliseconds timeout = kWaitLimit);
    // The next request with this method and target after those this call returned before.
    std::optional<DeviceRequest> next(const std::string& method, const std::string& target,
                                      std::chrono::milliseconds timeout = kWaitLimit);
    std::size_t connections_accepted() const;
    // Connections the client closed while the device was still holding them open.
    std::size_t closed_by_client() const;
    bool wait_closed_by_client(std::size_t n, std::chrono::milliseconds timeout = kWaitLimit);

private:
    class Session;
    friend class Session;

    void do_accept();
    DeviceReply reply_for(const DeviceRequest& request);
    void on_closed_by_client();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Responder> replies_;  // by method, " " and target
    std::vector<DeviceRequest> requests_;
    std::map<std::string, std::size_t> taken_;  // by method, " " and target: how many next() returned
    std::size_t accepted_ = 0;
    std::size_t closed_by_client_ = 0;
};

}  // namespace vorn::test
