// Action calls waiting on a busy driver hold no thread of the server: health and static files keep
// answering, and every call gets its answer (the one cut short by a stop: that the instance stopped).
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "instances_fixture.hpp"
#include "runtime/lib/driver_runtime_testing.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace bhttp = test::bhttp;
using verb = bhttp::verb;
using test::tcp;

// Requests sent at once, each on a connection of its own, answered in the background.
class RequestsInFlight {
public:
    RequestsInFlight(unsigned short port, std::string cookie) : port_(port), cookie_(std::move(cookie)) {
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RequestsInFlight() {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    void send(verb method, const std::string& target) {
        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            index = replies_.size();
            replies_.emplace_back();
        }
        asio::co_spawn(io_, exchange(method, target, index), asio::detached);
    }

    // Waits (30 s at most) until every request sent so far was answered.
    bool wait_all() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return answered_ == replies_.size(); });
    }
    std::size_t answered() {
        std::lock_guard lock(mutex_);
        return answered_;
    }
    std::vector<test::Reply> replies() {
        std::lock_guard lock(mutex_);
        return replies_;
    }

private:
    asio::awaitable<void> exchange(verb method, std::string target, std::size_t index) {
        test::Reply reply;
        try {
            boost::beast::tcp_stream stream(co_await asio::this_coro::executor);
            co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), asio::use_awaitable);
            bhttp::request<bhttp::string_body> req{method, target, 11};
            req.set(bhttp::field::host, "127.0.0.1");
            if (!cookie_.empty()) req.set(bhttp::field::cookie, cookie_);
            req.prepare_payload();
            co_await bhttp::async_write(stream, req, asio::use_awaitable);
            boost::beast::flat_buffer buffer;
            bhttp::response<bhttp::string_body> res;
            co_await bhttp::async_read(stream, buffer, res, asio::use_awaitable);
            reply.status = res.result_int();
            reply.body = res.body();
        } catch (const std::exception& e) {
            reply.body = std::string("client: ") + e.what();
        }
        std::lock_guard lock(mutex_);
        replies_[index] = std::move(reply);
        ++answered_;
        changed_.notify_all();
    }

    unsigned short port_;
    std::string cookie_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<test::Reply> replies_;
    std::size_t answered_ = 0;
};

// While it lives, the watchdog leaves the busy driver's spin alone; release() lets it cut the spin
// short within a second (nothing else the driver does comes near a second).
struct SpinRelease {
    SpinRelease() { set_driver_time_limit(10min); }
    ~SpinRelease() { set_driver_time_limit(10s); }
    void release() { set_driver_time_limit(1s); }
};

class BusyDriver : public test::InstancesTest {
protected:
    BusyDriver() {
        fs::copy(fs::path(VORN_SOURCE_DIR) / "tests/fixtures/busy_driver/busy", folder / "drivers/busy",
                 fs::copy_options::recursive);
        fs::create_directories(folder / "public");
        std::ofstream(folder / "public/index.html") << "<h1>served</h1>";
        ::setenv("VORN_PUBLIC_DIR", (folder / "public").c_str(), 1);
        start_server();
        EXPECT_EQ(server->post("/api/instances", Json{{"id", "worker"}, {"driver", "busy"}, {"connection", {{"transport", "http"}}}})
                      .body,
                  OK);
    }
    ~BusyDriver() override { ::unsetenv("VORN_PUBLIC_DIR"); }

    // Sends "spin" and waits until the driver runs it.
    void start_spinning(RequestsInFlight& calls) {
        calls.send(verb::post, "/api/instances/worker/action/spin");
        ASSERT_TRUE(test::eventually([&] { return server->get_json("/api/instances/worker/state").contains("spinning"); }));
    }

    static constexpr const char* OK = R"({"ok":true})";
    SpinRelease spin;
};

TEST_F(BusyDriver, CallsWaitingOnItLeaveTheServerAnsweringAndAllGetTheirAnswers) {
    auto& api = *server;
    RequestsInFlight calls(api.port(), api.cookie());
    start_spinning(calls);
    constexpr std::size_t queued = 100;
    for (std::size_t i = 0; i < queued; ++i) calls.send(verb::post, "/api/instances/worker/action/count");

    RequestsInFlight others(api.port(), api.cookie());
    others.send(verb::get, "/api/health");
    others.send(verb::get, "/index.html");
    ASSERT_TRUE(others.wait_all());
    auto answers = others.replies();
    EXPECT_EQ(answers[0].status, 200u) << answers[0].body;
    EXPECT_EQ(answers[1].body, "<h1>served</h1>");
    EXPECT_EQ(calls.answered(), 0u);  // the driver still spins: every call is still waiting

    spin.release();
    ASSERT_TRUE(calls.wait_all());
    auto replies = calls.replies();
    EXPECT_EQ(replies[0].status, 400u) << replies[0].body;  // the spin itself was cut short
    for (std::size_t i = 1; i <= queued; ++i) ASSERT_EQ(replies[i].body, OK) << i;
    EXPECT_EQ(api.get_json("/api/instances/worker/state")["counted"], queued);
}

TEST_F(BusyDriver, ACallCutShortByAStopAnswersThatTheInstanceStopped) {
    RequestsInFlight calls(server->port(), server->cookie());
    start_spinning(calls);
    EXPECT_EQ(server->post("/api/instances/worker/stop").body, OK);
    ASSERT_TRUE(calls.wait_all());
    EXPECT_EQ(calls.replies()[0].body, R"({"error":"Instance is stopped"})");
}

}  // namespace
}  // namespace vorn
