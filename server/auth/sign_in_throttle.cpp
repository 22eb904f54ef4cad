/*
 * Limits password guessing per client. A caller reserves a try with admit and settles it later
 * with record_wrong, record_right or release, so tries still under way are limited along with
 * those already counted. Counts and lock-outs share one map under `mutex_`. The second half works
 * out the key for that map: the peer's address, or the one that trusted proxies report.
 */
#include "server/auth/sign_in_throttle.hpp"

#include <algorithm>

#include "server/auth/auth_text.hpp"
#include "server/auth/logins.hpp"

namespace vorn {

namespace ip = boost::asio::ip;
using std::chrono::steady_clock;

namespace {

constexpr std::uint32_t FREE_TRIES = 4;
constexpr std::uint64_t FIRST_LOCKOUT_SECONDS = 30;
constexpr std::uint64_t MAX_LOCKOUT_SECONDS = 3600;

std::uint64_t seconds_until(steady_clock::time_point until, steady_clock::time_point now) {
    // The cast drops fractions, so the last part of a second would read as 0; it is raised to 1.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(until - now).count();
    return static_cast<std::uint64_t>(std::max<long long>(left, 1));
}

// How many tries may be under way at once before the next lock-out can fall.
std::uint32_t tries_allowed(std::uint32_t count) { return count <= FREE_TRIES ? FREE_TRIES + 1 - count : 1; }

// An IPv4 address wrapped in IPv6 becomes plain IPv4, so both forms compare equal and share one
// count.
ip::address unmapped(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

bool is_trusted(const ip::address& a, const std::vector<ip::address>& trusted) {
    // The shift leaves the first byte: the whole 127 block is loopback, not one address.
    if (a.is_v4() && (a.to_v4().to_uint() >> 24) == 127) return true;
    if (a.is_v6() && a.to_v6().is_loopback()) return true;
    return std::find(trusted.begin(), trusted.end(), a) != trusted.end();
}

bool visible_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

}  // namespace

std::uint64_t SignInThrottle::lockout_seconds(std::uint32_t wrong_tries) {
    if (wrong_tries <= FREE_TRIES) return 0;
    // 5 wrong tries give 0 doublings and 30 s, 11 give 6 and 1920 s, and 12 would give 3840 s, cut
    // to 3600. The limit of 10 keeps the shift from overflowing as the count grows.
    std::uint32_t doublings = std::min<std::uint32_t>(wrong_tries - 5, 10);
    return std::min(FIRST_LOCKOUT_SECONDS << doublings, MAX_LOCKOUT_SECONDS);
}

SignInThrottle::Admission SignInThrottle::admit(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto now = now_();
    Failure& entry = failures_[key];
    // A lock-out that has run out leaves the count in place, so the next wrong try brings a longer
    // one.
    if (entry.locked_until > now) return {false, seconds_until(entry.locked_until, now), Refusal::LockedOut};
    // A fresh client may have 5 tries under way, one with 3 wrong tries 2, and from 4 wrong tries
    // on just 1.
    if (entry.in_flight >= tries_allowed(entry.count)) return {false, 1, Refusal::TooManyAtOnce};
    ++entry.in_flight;
    return {true, 0, Refusal::None};
}

void SignInThrottle::settle(Failure& entry) {
    // The test keeps the unsigned number from wrapping round.
    if (entry.in_flight > 0) --entry.in_flight;
}

std::uint64_t SignInThrottle::record_wrong(const std::string& key) {
    std::lock_guard lock(mutex_);
    Failure& entry = failures_[key];
    settle(entry);
    ++entry.count;
    std::uint64_t seconds = lockout_seconds(entry.count);
    // With 0 seconds this is the present moment, which admit doesn't take for a lock-out.
    entry.locked_until = now_() + std::chrono::seconds(seconds);
    return seconds;
}

void SignInThrottle::record_right(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(key);
    if (it == failures_.end()) return;
    settle(it->second);
    // While other tries are under way the entry stays, with its count and lock-out cleared, so
    // that those can still be settled against it.
    if (it->second.in_flight == 0) failures_.erase(it);
    else it->second = Failure{0, it->second.in_flight, {}};
}

void SignInThrottle::release(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(key);
    if (it == failures_.end()) return;
    settle(it->second);
    // An entry with wrong tries is kept: releasing a try must not wipe the count.
    if (it->second.count == 0 && it->second.in_flight == 0) failures_.erase(it);
}

std::vector<ip::address> parse_proxy_list(std::string_view text) {
    std::vector<ip::address> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        auto item = trim_white_space(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        boost::system::error_code ec;
        auto address = ip::make_address(std::string(item), ec);
        // Entries that aren't addresses, empty ones included, are skipped.
        if (!ec) out.push_back(unmapped(address));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

const std::vector<ip::address>& trusted_proxies() {
    static const std::vector<ip::address> list = parse_proxy_list(env_text("VORN_PROXIES").value_or(""));
    return list;
}

std::string sign_in_client_key(const ip::address& peer, const http::Request& request, const std::vector<ip::address>& trusted) {
    ip::address client = unmapped(peer);
    // From any other peer the header is ignored, since the client could have written it.
    if (!is_trusted(client, trusted)) return client.to_string();

    // Every proxy appends the address it saw; read the list from the right while the hop that
    // appended an entry is one we trust.
    std::vector<std::string_view> hops;
    // Several header lines are read in order as one long list.
    auto range = request.equal_range("x-forwarded-for");
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view value = it->value();
        if (!visible_ascii(value)) return client.to_string();
        std::size_t start = 0;
        while (start <= value.size()) {
            auto comma = value.find(',', start);
            hops.push_back(trim_white_space(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    // With a trusted peer and the list "A, B, P", where P is trusted, the client becomes P, then
    // B, and the loop stops: A is not read. If each hop is trusted, the left-most one is used.
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        boost::system::error_code ec;
        auto address = ip::make_address(std::string(*hop), ec);
        if (ec) break;  // a garbled entry: count against the proxy that passed it on
        client = unmapped(address);
        if (!is_trusted(client, trusted)) break;
    }
    return client.to_string();
}

}  // namespace vorn
