// Sign-in throttling per client: every wrong try counts, and from the fifth on the client is
// locked out for a time that doubles with each further wrong try, up to an hour.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/http/http_types.hpp"

namespace vorn {

class SignInThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit SignInThrottle(Clock now) : now_(std::move(now)) {}

    // A try is reserved before its credentials are checked, so tries sent together can't all
    // pass before the first of them is counted. Refused: `seconds_left` (at least 1) to wait, and
    // why: the client is locked out, or as many tries as may still be wrong are under way.
    enum class Refusal { None, LockedOut, TooManyAtOnce };
    struct Admission {
        bool admitted = false;
        std::uint64_t seconds_left = 0;
        Refusal refusal = Refusal::None;
    };
    Admission admit(const std::string& key);

    // The reserved try turned out wrong: counts it and returns the lock-out in seconds (0: none).
    std::uint64_t record_wrong(const std::string& key);
    // The reserved try signed in: the count starts again from zero.
    void record_right(const std::string& key);
    // The reserved try was neither (a code is still to come): it doesn't count.
    void release(const std::string& key);

    // 0 for 1-4 wrong tries, then 30 s doubling per try, at most an hour.
    static std::uint64_t lockout_seconds(std::uint32_t wrong_tries);

private:
    struct Failure {
        std::uint32_t count = 0;
        std::uint32_t in_flight = 0;
        std::chrono::steady_clock::time_point locked_until{};
    };
    void settle(Failure& entry);

    Clock now_;
    std::mutex mutex_;
    std::unordered_map<std::string, Failure> failures_;
};

// Loopback peers and the addresses of `VORN_PROXIES` (read once) may speak for their clients.
const std::vector<boost::asio::ip::address>& trusted_proxies();
std::vector<boost::asio::ip::address> parse_proxy_list(std::string_view text);

// The address that tries are counted against: the peer, or, when the peer is a trusted proxy,
// the right-most "x-forwarded-for" address that a trusted proxy added (the left part of that
// header is whatever the client chose to send).
std::string sign_in_client_key(const boost::asio::ip::address& peer, const http::Request& request,
                               const std::vector<boost::asio::ip::address>& trusted);

}  // namespace vorn
