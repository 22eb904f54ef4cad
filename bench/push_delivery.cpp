// Prints how long one Web Push delivery takes against a push service on loopback (HTTPS with a
// test CA): payload encryption, VAPID signing, lookup, connect, TLS handshake, request and answer.
// Also the encryption and signing alone. The service decrypts and checks every message.
//   bench_push_delivery [deliveries, default 200]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/rand.h>

#include "server/push/push_delivery.hpp"
#include "server/push/push_encryption.hpp"
#include "server/push/vapid_token.hpp"
#include "tests/server/push/push_service_stand_in.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts its own copy and picks by index: with 200 values the median is element 100 and p95 is
// element 190. It needs at least one value, which the minimum of one delivery ensures.
void print_figures(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double u : us) sum += u;
    std::printf("%-34s n=%zu  mean %8.1f us  median %8.1f us  p95 %8.1f us\n", what, us.size(), sum / us.size(),
                us[us.size() / 2], us[us.size() * 95 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, and max lifts that and negative counts to 1.
    int deliveries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    using namespace vorn;
    // OpenSSL's default verify paths read this variable, so it is set before any TLS connection is
    // made; the test CA is not in the system's store.
    setenv("SSL_CERT_FILE", test::TestPki::get().path("ca.pem").c_str(), 1);
    fs::path dir = fs::temp_directory_path() / ("vorn-bench-push-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Both store files go to a folder named after the process id, away from any real keys and
    // subscriptions.
    setenv("VORN_VAPID_FILE", (dir / "vapid_keys.json").c_str(), 1);
    setenv("VORN_PUSH_SUBS_FILE", (dir / "push_subscriptions.json").c_str(), 1);

    auto made = init_push();
    if (auto* error = std::get_if<std::string>(&made)) {
        std::fprintf(stderr, "no push: %s\n", error->c_str());
        return 1;
    }
    auto push = std::get<std::shared_ptr<PushState>>(made);
    asio::io_context io;
    // Keeps io.run() from returning while no delivery is pending; without it the workers could end
    // before the first one is queued.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
    push->executor = io.get_executor();

    std::mutex mutex;
    std::condition_variable changed;
    int ended = 0;
    unsigned last_status = 0;
    // Count and status change under one lock, so the waiting loop reads the status that belongs to
    // the delivery it waited for. The callback refers to locals of main.
    push->on_delivery_end = [&](const std::string&, unsigned status, const std::string&) {
        std::lock_guard lock(mutex);
        ++ended;
        last_status = status;
        changed.notify_all();
    };

    test::Subscriber subscriber;
    {
        test::PushServiceStandIn service(subscriber);
        add_push_subscription(*push, "bench", service.endpoint(), subscriber.keys());
        Json data = Json::parse(R"({"type":"chat","from":"Ana"})");
        std::vector<double> times;
        for (int i = 0; i < deliveries; ++i) {
            auto start = Clock::now();
            notify_push_device(push, "bench", "Ana", "A message of an ordinary length, about sixty characters.", data);
            std::unique_lock lock(mutex);
            // The predicate also covers a delivery that ended before the wait began: for i = 0 it
            // passes as soon as ended is 1. Deliveries therefore run strictly one after another,
            // and each time includes the hand-over between threads.
            changed.wait(lock, [&] { return ended == i + 1; });
            times.push_back(micros(Clock::now() - start));
            // 201 Created is a push service's answer to an accepted message.
            if (last_status != 201) {
                std::fprintf(stderr, "delivery %d answered %u\n", i, last_status);
                return 1;
            }
        }
        std::size_t faults = 0;
        for (const auto& r : service.received()) faults += r.faults.size();
        print_figures("one delivery (fresh TLS connection)", times);
        std::printf("%34s %zu faults found by the service\n", "", faults);
    }

    // The crypto alone: what a delivery costs before it touches the network.
    Bytes device = p256_public_point(subscriber.key.get());
    // A body of 60 characters, close to the length of the message delivered above.
    std::string payload = to_compact(build_push_payload("Ana", std::string(60, 'm'), Json::object()));
    std::vector<double> encrypt_times, sign_times;
    for (int i = 0; i < deliveries; ++i) {
        // Each message gets a fresh random salt, drawn before the clock starts.
        Bytes salt(16);
        RAND_bytes(salt.data(), 16);
        auto start = Clock::now();
        // make_p256_secret() is evaluated inside the timed span, so the figure includes generating
        // the sender's key.
        auto message = encrypt_push_payload(payload, device, subscriber.auth, make_p256_secret(), salt);
        encrypt_times.push_back(micros(Clock::now() - start));
        start = Clock::now();
        auto token = sign_vapid_jwt(push->private_key.get(), "https://push.example.net", push->subject, 1);
        sign_times.push_back(micros(Clock::now() - start));
        // Both results are checked after the clock readings, so the checks cost no measured time.
        if (!std::holds_alternative<Bytes>(message) || !token) return 1;
    }
    print_figures("encrypt one payload (new key)", encrypt_times);
    print_figures("sign one VAPID token", sign_times);

    // Lets io.run() return once its remaining work is done; with the guard still held, the joins
    // would never finish.
    work.reset();
    for (auto& t : workers) t.join();
    fs::remove_all(dir);
    return 0;
}
