/*
 * Pins down, in one table, when the Origin of a request counts as the same place as its Host:
 * equal host names in any letter case and equal ports, under http or https only.
 */
#include "server/http/request_screen.hpp"

#include <gtest/gtest.h>

namespace vorn::http {
namespace {

TEST(OriginMatchesHost, SchemeHostAndPort) {
    struct Case {
        std::string origin, host;
        bool same;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8090", "127.0.0.1:8090", true},
        {"http://Home.Example:8090", "home.example:8090", true},
        {"https://home.example", "home.example", true},  // behind a TLS proxy that passes the Host on
        {"http://home.example", "home.example", true},
        {"http://home.example", "home.example:80", true},
        {"https://home.example", "home.example:443", true},
        {"http://home.example:080", "home.example:80", true},
        {"http://[::1]:8090", "[::1]:8090", true},
        {" http://127.0.0.1:8090 ", "127.0.0.1:8090", true},
        {"http://127.0.0.1:8091", "127.0.0.1:8090", false},
        {"http://127.0.0.1", "127.0.0.1:8090", false},
        {"https://home.example:8443", "home.example", false},
        {"http://home.example:443", "home.example", false},
        {"http://localhost:8090", "127.0.0.1:8090", false},
        {"http://evil.example:8090", "home.example:8090", false},
        {"http://home.example.evil:8090", "home.example:8090", false},
        {"http://[::1]:8090", "[::2]:8090", false},
        {"null", "127.0.0.1:8090", false},
        {"file://", "127.0.0.1:8090", false},
        {"ws://127.0.0.1:8090", "127.0.0.1:8090", false},
        {"http://127.0.0.1:8090/", "127.0.0.1:8090", false},
        {"http://user@127.0.0.1:8090", "127.0.0.1:8090", false},
        {"http://127.0.0.1:", "127.0.0.1:", false},
        {"http://127.0.0.1:8090", "", false},
        {"", "127.0.0.1:8090", false},
    };
    // Both values go into the message, as a bare true or false would not tell which row failed.
    for (auto& c : cases) EXPECT_EQ(origin_matches_host(c.origin, c.host), c.same) << c.origin << " / " << c.host;
}

}  // namespace
}  // namespace vorn::http
