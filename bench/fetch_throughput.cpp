// Prints how fast a driver pulls a large body through fetch from a loopback server (MB/s), and
// how many small fetch calls one driver completes per second.
//   bench_fetch_throughput [MiB, default 100] [small requests, default 2000]
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/lib/driver_runtime.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Serves "/big?n=BYTES" as a length-delimited body streamed from one buffer, anything else as "ok".
class BenchServer {
public:
    // All socket calls here block, so nobody runs io_. One thread accepts, and each connection
    // gets a thread of its own, so a kept-alive connection waiting for its next request does not
    // hold up the others.
    BenchServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), port_(acceptor_.local_endpoint().port()) {
        thread_ = std::thread([this] {
            for (;;) {
                tcp::socket socket(io_);
                boost::system::error_code ec;
                acceptor_.accept(socket, ec);
                // stopping_ is checked after accept returns, so the destructor's own connection
                // ends the loop instead of being served.
                if (ec || stopping_) return;
                std::thread([s = std::move(socket)]() mutable { serve(std::move(s)); }).detach();
            }
        });
    }
    ~BenchServer() {
        // Has to be set before the connection below is made; otherwise the accept thread could
        // take that connection as a client, go back to waiting, and leave join() hanging.
        stopping_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);  // wakes the accept
        acceptor_.close(ec);
        thread_.join();
    }
    unsigned short port() const { return port_; }

private:
    // Small answers keep the connection for the next request, as devices' web servers do.
    static void serve(tcp::socket socket) {
        std::string head;
        char c;
        boost::system::error_code ec;
        for (;;) {
            // The head is read one byte at a time and ends exactly at the blank line, so bytes of
            // a following request stay in the socket for the next pass. A client that closes the
            // connection shows up as ec and ends the thread.
            head.clear();
            while (head.find("\r\n\r\n") == std::string::npos && asio::read(socket, asio::buffer(&c, 1), ec) == 1) head += c;
            if (ec) return;
            if (head.find("/big?n=") != std::string::npos) break;
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            asio::write(socket, asio::buffer(reply), ec);
            if (ec) return;
        }
        auto q = head.find("/big?n=");
        // 7 is the length of "/big?n=". stoull stops at the first character that is not a digit,
        // so "1048576 HTTP/1.1" gives 1048576.
        unsigned long long total = std::stoull(head.substr(q + 7));
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\nConnection: close\r\n\r\n";
        asio::write(socket, asio::buffer(reply), ec);
        std::vector<char> block(256 * 1024, 'x');
        while (total > 0 && !ec) {
            // Full blocks of 256 KiB and then whatever remains: 100 MiB goes out in 400 writes. A
            // write error ends the loop early.
            std::size_t n = std::min<unsigned long long>(total, block.size());
            asio::write(socket, asio::buffer(block.data(), n), ec);
            total -= n;
        }
    }

    // Members are initialised in this order, and the constructor relies on it: the acceptor needs
    // io_, and port_ is read from the bound acceptor.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    unsigned short port_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Each action reports in one log line that main parses with sscanf, so the words and the order of
// the numbers must match there. In "small", eight workers draw from one counter; testing and
// lowering it happens with no await in between, so exactly n requests are made, and the counter
// ends at -8.
const char* kDriver = R"JS(
exports.create = (ctx) => {
  ctx.onAction("big", async (p) => {
    const start = Date.now();
    const r = await fetch(p.url);
    let bytes = 0, chunks = 0;
    for await (const c of r.body) { bytes += c.length; chunks++; }
    ctx.log("big " + bytes + " " + chunks + " " + (Date.now() - start));
  });
  ctx.onAction("small", async (p) => {
    const start = Date.now();
    const parallel = 8;
    let left = p.n;
    const worker = async () => { while (left-- > 0) await (await fetch(p.url)).text(); };
    await Promise.all(Array.from({ length: parallel }, worker));
    ctx.log("small " + p.n + " " + (Date.now() - start));
  });
};
)JS";

// Filled by the event sink and read by main, so every access to lines takes the mutex. It is held
// by shared_ptr, so the sink's copy keeps it alive for as long as the sink exists.
struct Lines {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures survive however the process ends
    unsigned long long mib = argc > 1 ? std::stoull(argv[1]) : 100;
    int small = argc > 2 ? std::stoi(argv[2]) : 2000;
    BenchServer server;
    auto lines = std::make_shared<Lines>();
    // Errors go into the same list as log lines. Their "error " prefix does not match the sscanf
    // patterns, so the message is printed in place of a figure.
    vorn::EventSink sink = std::make_shared<const std::function<void(vorn::DriverEvent)>>([lines](vorn::DriverEvent e) {
        std::lock_guard lock(lines->mutex);
        if (auto* log = std::get_if<vorn::DriverLogEvent>(&e)) lines->lines.push_back(log->text);
        if (auto* err = std::get_if<vorn::DriverErrorEvent>(&e)) lines->lines.push_back("error " + err->message);
        lines->changed.notify_all();
    });
    vorn::Json config = {{"connection", {{"transport", "none"}}}, {"settings", vorn::Json::object()}};
    auto started = vorn::start_driver_thread({{"id", "bench"}}, kDriver, "bench/driver.js", config, sink);
    if (auto* failure = std::get_if<std::string>(&started)) {
        std::fprintf(stderr, "driver did not start: %s\n", failure->c_str());
        return 1;
    }
    auto handle = std::move(std::get<vorn::DriverHandle>(started));
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    // Runs one action and returns the first line logged after the call began. The number of lines
    // is taken before the call, since the answer may arrive before wait() returns, and earlier
    // lines lie below that index.
    auto run = [&](const std::string& action, vorn::Json params) {
        std::size_t before;
        {
            std::lock_guard lock(lines->mutex);
            before = lines->lines.size();
        }
        vorn::call_driver_action(handle, action, std::move(params), boost::asio::use_future).wait();
        std::unique_lock lock(lines->mutex);
        // The predicate is tested before waiting, so a line that is already there is not missed.
        // After five minutes without one the result is "no answer", which also fails to parse.
        lines->changed.wait_for(lock, std::chrono::minutes(5), [&] { return lines->lines.size() > before; });
        return lines->lines.size() > before ? lines->lines[before] : std::string("no answer");
    };

    unsigned long long bytes = mib * 1024 * 1024;
    std::string big = run("big", {{"url", base + "/big?n=" + std::to_string(bytes)}});
    unsigned long long got = 0, chunks = 0, ms = 0;
    // All three numbers are needed, and a time above zero, because it is the divisor. Bytes / 1000
    // / ms is decimal megabytes per second: 104857600 bytes in 500 ms print as 100 MiB and 209.7
    // MB/s.
    if (std::sscanf(big.c_str(), "[bench] big %llu %llu %llu", &got, &chunks, &ms) == 3 && ms > 0)
        std::printf("fetch body: %llu MiB in %llu ms, %llu chunks: %.1f MB/s\n", got >> 20, ms, chunks, got / 1e3 / ms);
    else
        std::printf("fetch body: %s\n", big.c_str());

    std::string few = run("small", {{"url", base + "/small"}, {"n", small}});
    int n = 0;
    unsigned long long small_ms = 0;
    // 2000 requests in 400 ms give 5000 requests/s.
    if (std::sscanf(few.c_str(), "[bench] small %d %llu", &n, &small_ms) == 2 && small_ms > 0)
        std::printf("small fetches: %d in %llu ms: %.0f requests/s (8 in flight on kept-alive connections)\n", n, small_ms,
                    n * 1000.0 / small_ms);
    else
        std::printf("small fetches: %s\n", few.c_str());
    // The driver is stopped while the server still exists; the server's destructor runs when main
    // returns.
    vorn::stop_driver(std::move(handle));
    return 0;
}
