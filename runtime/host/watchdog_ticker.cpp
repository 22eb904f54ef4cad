/*
 * Interrupts driver code that runs too long or that a stop request has overtaken. A detached
 * thread polls the watched pairs and calls request() on a busy one's line;
 * check_driver_interrupt() then decides from the time stamps. It relies on mark_driver_busy()
 * having stamped the work first, since zero means idle. The time limit is one atomic for the whole
 * process, so a change also applies to work already running.
 */
#include "runtime/host/watchdog_ticker.hpp"
#include "runtime/lib/driver_runtime_testing.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn {

namespace {

std::atomic<std::int64_t> time_limit_ms{10'000};

struct Watched {
    std::weak_ptr<Watchdog> watchdog;
    std::weak_ptr<InterruptLine> line;
};

struct Ticker {
    std::mutex mutex;
    std::vector<Watched> watched;

    Ticker() {
        std::thread([this] { run(); }).detach();  // lives as long as the process
    }

    void run() {
        pthread_setname_np(pthread_self(), "vorn-watchdog");
        for (;;) {
            std::this_thread::sleep_for(watchdog_tick);
            std::lock_guard lock(mutex);
            // Both locked shares keep their objects alive through request(); a pair with either
            // one gone is erased.
            std::erase_if(watched, [](const Watched& w) {
                auto watchdog = w.watchdog.lock();
                auto line = w.line.lock();
                if (!watchdog || !line) return true;
                if (watchdog->busy_since.load() != 0) line->request();
                return false;
            });
        }
    }
};

Ticker& ticker() {
    static Ticker* instance = new Ticker;  // never destroyed: its thread outlives static teardown
    return *instance;
}

}  // namespace

void set_driver_time_limit(std::chrono::milliseconds limit) { time_limit_ms = limit.count(); }

std::chrono::milliseconds driver_time_limit() { return std::chrono::milliseconds(time_limit_ms.load()); }

void watch_driver(const std::shared_ptr<Watchdog>& watchdog, const std::shared_ptr<InterruptLine>& line) {
    Ticker& t = ticker();
    std::lock_guard lock(t.mutex);
    t.watched.push_back({watchdog, line});
}

void mark_driver_busy(Watchdog& watchdog) {
    std::uint64_t now = watchdog.now_stamp();
    std::uint64_t stop = watchdog.stop_requested.load();
    // With a stop stamped 120, work beginning at 120 is stamped 121 and may run, while work
    // stamped 119 is stopped.
    watchdog.busy_since.exchange(stop != 0 && now <= stop ? stop + 1 : now);
}

bool check_driver_interrupt(Watchdog& watchdog) {
    std::uint64_t busy = watchdog.busy_since.load();
    if (busy == 0) return false;
    std::uint64_t stop = watchdog.stop_requested.load();
    // Work stamped in the stop's own millisecond began before it (see mark_driver_busy).
    if (stop != 0 && busy <= stop) return true;
    std::uint64_t now = watchdog.now_stamp();
    // The stamp can be one ahead of the clock, and the unsigned subtraction would then wrap to a
    // huge elapsed time.
    std::uint64_t elapsed = now > busy ? now - busy : 0;
    if (elapsed <= std::uint64_t(time_limit_ms.load())) return false;
    watchdog.interrupted = true;
    return true;
}

std::string interrupted_text() {
    std::int64_t ms = time_limit_ms.load();
    char seconds[32];
    // 10000 gives "10" and 1500 gives "1.5".
    if (ms % 1000 == 0) std::snprintf(seconds, sizeof seconds, "%lld", static_cast<long long>(ms / 1000));
    else std::snprintf(seconds, sizeof seconds, "%g", double(ms) / 1000.0);
    return std::string("driver code ran for more than ") + seconds + " s without returning and was interrupted";
}

}  // namespace vorn
