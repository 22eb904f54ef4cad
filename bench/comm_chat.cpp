// Chat messages per second from one page to 50 pages over "/ws", each message delivered to every
// page. The sender keeps a window of messages in flight so that no page falls behind its bound.
// Usage: bench_comm_chat [messages] [pages]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "server/comm/comm_routes.hpp"
#include "server/comm/comm_state.hpp"
#include "server/http/http_server.hpp"
#include "server/live/live_socket.hpp"
#include "server/main/app_state.hpp"

namespace {

using namespace vorn;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;

constexpr int WINDOW = 32;  // messages sent and not yet seen by every page

// Shared by all the client coroutines without a lock. That holds because one thread, the one in
// main that calls run_for, runs them all; a second thread on that io_context would need locking
// here.
struct Run {
    int messages = 1000;
    int pages = 50;
    // Must have its full size before any receiver starts, as each one indexes its own entry.
    std::vector<int> received;  // chat messages seen by each receiving page
    // The minimum of received, so each page has seen at least this many. The window, the end of
    // the run and the finish time all depend on it.
    int slowest = 0;            // the fewest any page has seen
    // Counts receiving pages only; the sender starts when it equals pages.
    int named = 0;
    asio::steady_timer* wake = nullptr;  // the sender waits on it for room in the window
    // finished keeps its zero value when some page misses a message, and main checks for that
    // before using it.
    std::chrono::steady_clock::time_point started, finished;
};

// name is a reference that is used after suspensions, so callers must co_await the call directly,
// which keeps their temporary string alive. The stream sits behind a unique_ptr, so its address
// stays the same when ownership passes to the caller and drain can hold a reference to it.
asio::awaitable<std::unique_ptr<Ws>> open_page(unsigned short port, const std::string& name) {
    auto ws = std::make_unique<Ws>(co_await asio::this_coro::executor);
    co_await ws->next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await ws->async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
    ws->text(true);
    // Request id 0 belongs to the claim; the sender's chat messages count from 1, so the two never
    // share an id. The answer is not awaited here but left for whoever reads the socket.
    std::string claim = to_compact(Json{{"type", "commClaim"}, {"requestId", 0}, {"deviceId", "dev-" + name}, {"name", name}});
    co_await ws->async_write(asio::buffer(claim), asio::use_awaitable);
    co_return ws;
}

asio::awaitable<void> receiver(unsigned short port, Run& run, int index) {
    auto ws = co_await open_page(port, "page" + std::to_string(index));
    beast::flat_buffer buffer;
    bool named = false;
    while (run.received[index] < run.messages) {
        co_await ws->async_read(buffer, asio::use_awaitable);
        // A view into the buffer, valid only until the consume at the end of the loop.
        std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        // Only the first result counts, so a page cannot raise named twice.
        if (!named && text.find("\"type\":\"result\"") != std::string_view::npos) {
            named = true;  // the claim is answered: messages to everyone reach this page from now on
            ++run.named;
            run.wake->cancel();
        } else if (text.find("\"type\":\"commChatMessage\"") != std::string_view::npos) {
            ++run.received[index];
            // The minimum moves only when the last page at the old minimum catches up: with counts
            // 5, 6, 6, the first page's next message makes it 6. Comparing with the stored value
            // avoids waking the sender for each of the other deliveries.
            int slowest = *std::min_element(run.received.begin(), run.received.end());
            if (slowest != run.slowest) {
                run.slowest = slowest;
                if (slowest == run.messages) run.finished = std::chrono::steady_clock::now();
                run.wake->cancel();
            }
        }
        // async_read appends to the buffer, so without this the next search would find the old
        // message again and count it twice.
        buffer.consume(buffer.size());
    }
}

// The sender's own socket must be read too: its replies and its own copies of the messages.
asio::awaitable<void> drain(Ws& ws, Run& run) {
    beast::flat_buffer buffer;
    // The sender gives up the stream only after slowest has reached messages, so this condition
    // also keeps a new read from starting on a stream that is gone.
    while (run.slowest < run.messages) {
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        buffer.consume(buffer.size());
    }
}

asio::awaitable<void> sender(unsigned short port, Run& run) {
    // The loop checks the count again after every wake, whether by cancel() or by the five-second
    // expiry. Nothing suspends between the check and the wait, and all clients share one thread,
    // so a wake cannot slip in between. as_tuple turns the cancelled wait into a value instead of
    // an exception.
    while (run.named < run.pages) {
        run.wake->expires_after(std::chrono::seconds(5));
        co_await run.wake->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto ws = co_await open_page(port, "sender");
    asio::co_spawn(co_await asio::this_coro::executor, drain(*ws, run), asio::detached);
    std::string text = "a chat message of a typical length, about sixty characters.";
    // Taken once every page is connected and named, so the set-up is not in the figure.
    run.started = std::chrono::steady_clock::now();
    for (int sent = 0; sent < run.messages; ++sent) {
        // With sent = 32 and slowest = 0 the difference is 32 and the sender waits; as soon as
        // every page has one message it is 31 and the next goes out.
        while (sent - run.slowest >= WINDOW) {
            run.wake->expires_after(std::chrono::seconds(5));
            co_await run.wake->async_wait(asio::as_tuple(asio::use_awaitable));
        }
        std::string request = to_compact(Json{{"type", "commChatMessage"}, {"requestId", sent + 1}, {"text", text}});
        co_await ws->async_write(asio::buffer(request), asio::use_awaitable);
    }
    // The socket has to stay open until the last delivery, since closing it earlier would cut off
    // whatever is still in flight.
    while (run.slowest < run.messages) {
        run.wake->expires_after(std::chrono::seconds(5));
        co_await run.wake->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    beast::error_code ignored;
    // Closes the TCP socket without a WebSocket close handshake; a read still pending in drain
    // then ends with an error and drain returns.
    ws->next_layer().socket().close(ignored);
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    // atoi gives 0 for text that is not a number, and max turns that, or a negative count, into 1.
    if (argc > 1) run.messages = std::max(1, std::atoi(argv[1]));
    if (argc > 2) run.pages = std::max(1, std::atoi(argv[2]));
    run.received.assign(static_cast<std::size_t>(run.pages), 0);

    auto folder = std::filesystem::temp_directory_path() / ("vorn-bench-comm-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder);

    AsyncRuntime runtime(4, 4);
    LiveHub live = live_hub_new();
    auto events = std::make_shared<AutomationEventQueue>();
    auto instances = std::make_shared<Instances>(
        Instances::Setup{folder / "config.json", DiskFolder{folder / "drivers"}, live, events}, runtime.blocking_pool());
    auto comm = comm_state_load(CommPaths::in_folder(folder), nullptr, CommClock::system());
    auto state = std::shared_ptr<AppState>(
        new AppState{runtime, std::chrono::steady_clock::now(), live, instances, nullptr, events, nullptr, comm});
    runtime.start();
    auto router = std::make_shared<http::Router>();
    router->add_protected(http::Route{http::Verb::get, "/ws", nullptr, live_ws_handler(state), 0});
    router->set_fallback([](http::RequestContext&) -> asio::awaitable<http::Response> {
        co_return http::Response{http::Status::not_found, 11};
    });
    // Port 0 lets the system pick a free port, which is read back on the next line for the
    // clients.
    auto acceptor = std::make_shared<tcp::acceptor>(runtime.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    unsigned short port = acceptor->local_endpoint().port();
    asio::co_spawn(asio::make_strand(runtime.io()), http::serve(acceptor, router), asio::detached);

    asio::io_context clients;
    asio::steady_timer wake(clients);
    run.wake = &wake;
    // Nothing runs until run_for below. detached drops an exception, so a receiver that fails just
    // stops counting; slowest then stays short of messages and the run lasts until the time limit.
    for (int i = 0; i < run.pages; ++i) asio::co_spawn(clients, receiver(port, run, i), asio::detached);
    asio::co_spawn(clients, sender(port, run), asio::detached);
    // Returns as soon as all the coroutines have ended, or after five minutes at the latest.
    clients.run_for(std::chrono::minutes(5));

    double seconds = std::chrono::duration<double>(run.finished - run.started).count();
    // An unfinished run leaves finished at zero, which would make the seconds negative. In a
    // complete one, 1000 messages to 50 pages in 2 s print as 500 messages/s and 25000
    // deliveries/s.
    if (run.slowest < run.messages || seconds <= 0) {
        std::printf("comm chat: only %d of %d messages reached every page\n", run.slowest, run.messages);
    } else {
        std::printf("comm chat: %d messages from one page to %d pages in %.2f s\n", run.messages, run.pages, seconds);
        std::printf("  %.0f messages/s, %.0f deliveries/s (window %d, history written after each message)\n",
                    run.messages / seconds, run.messages * double(run.pages) / seconds, WINDOW);
    }
    runtime.stop();
    std::error_code ec;
    // The error_code overload does not throw, so a failed removal cannot spoil a finished run.
    std::filesystem::remove_all(folder, ec);
}
