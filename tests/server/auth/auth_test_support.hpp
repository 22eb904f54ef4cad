// Shared pieces of the sign-in tests: a temporary folder, environment overrides, a test clock
// and a real server on loopback with the sign-in routes, the gate and one protected route.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>

#include "server/auth/auth_state.hpp"
#include "server/http/reply.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::test {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sets (or, with nullopt, removes) environment variables for one test and puts them back after.
class EnvOverride {
public:
    EnvOverride(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
        for (auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
    }
    ~EnvOverride() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A clock the test moves by hand.
struct TestClock {
    std::atomic<std::uint64_t> unix_seconds{1'700'000'000};
    std::atomic<long long> steady_offset_seconds{0};
    std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();

    AuthClock auth_clock(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        AuthClock c;
        c.unix_seconds = [this] { return unix_seconds.load(); };
        c.steady = [this] { return base + std::chrono::seconds(steady_offset_seconds.load()); };
        c.wrong_try_delay = delay;
        return c;
    }
    void advance(long long seconds) {
        unix_seconds += static_cast<std::uint64_t>(seconds);
        steady_offset_seconds += seconds;
    }
};

// The sign-in routes, the gate, "/api/instances" behind it and a fallback that says "page".
inline std::shared_ptr<const http::Router> sign_in_router(std::shared_ptr<AuthState> auth) {
    auto router = std::make_shared<http::Router>();
    add_sign_in_routes(*router, auth);
    router->add_protected(http::Route{http::Verb::get, "/api/instances",
                                      [](http::RequestContext&) -> boost::asio::awaitable<http::Response> {
                                          co_return http::json_reply(http::Status::ok, Json::array());
                                      },
                                      nullptr});
    router->set_fallback([](http::RequestContext&) -> boost::asio::awaitable<http::Response> {
        co_return http::text_reply(http::Status::ok, "page", "text/html; charset=utf-8");
    });
    router->set_gate(require_session(auth));
    return router;
}

// "vorn_session=..." from a Set-Cookie header, ready for a Cookie header.
inline std::string cookie_of(const Reply& reply) {
    std::string header(reply.headers[bhttp::field::set_cookie]);
    return header.substr(0, header.find(';'));
}

}  // namespace vorn::test
