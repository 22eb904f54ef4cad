/*
 * Pins how the port and the config path are chosen from the arguments and the environment.
 * Environment variables belong to the whole process, so the port rows set PORT through a guard
 * object, and both tests leave their variable unset at the end.
 */
#include "server/main/startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vorn {
namespace {

// Null stands for an unset PORT. The destructor unsets the variable and does not bring back an
// earlier value.
struct PortEnv {
    explicit PortEnv(const char* value) {
        if (value) ::setenv("PORT", value, 1);
        else ::unsetenv("PORT");
    }
    ~PortEnv() { ::unsetenv("PORT"); }
};

TEST(ResolvePort, Table) {
    // A --port followed by a value decides alone, even when the value is bad: "abc" with PORT=7000
    // gives 8090, not 7000. Only a --port with nothing after it falls through to PORT. The first
    // of two wins.
    struct Case {
        std::vector<std::string> args;
        const char* env;
        std::uint16_t port;
    } cases[] = {
        {{"vornix", "--port", "9000"}, "7000", 9000},
        {{"vornix", "--port", "abc"}, "7000", 8090},
        {{"vornix", "--port", "-1"}, "7000", 8090},
        {{"vornix", "--port", "70000"}, "7000", 8090},
        {{"vornix", "--port", ""}, "7000", 8090},
        {{"vornix", "--port", "+8080"}, nullptr, 8080},
        {{"vornix", "--port", "+"}, nullptr, 8090},
        {{"vornix", "--port", " 80"}, nullptr, 8090},
        {{"vornix", "--port", "0"}, nullptr, 0},
        {{"vornix", "--port", "65535"}, nullptr, 65535},
        {{"vornix", "--port", "9000", "--port", "9001"}, nullptr, 9000},
        {{"vornix", "--port"}, "7000", 7000},
        {{"vornix", "--port"}, nullptr, 8090},
        {{"vornix", "--port=9000"}, nullptr, 8090},
        {{"vornix"}, "bad", 8090},
        {{"vornix", "TOTP"}, "7001", 7001},
    };
    for (auto& c : cases) {
        PortEnv env(c.env);
        std::string shown;
        for (auto& a : c.args) shown += a + " ";
        EXPECT_EQ(resolve_port(c.args), c.port) << shown << "PORT=" << (c.env ? c.env : "(unset)");
    }
}

TEST(ResolveConfigPath, VariableOrDefault) {
    ::unsetenv("VORN_CONFIG");
    EXPECT_EQ(resolve_config_path(), "config.json");
    ::setenv("VORN_CONFIG", "/etc/vorn/site.json", 1);
    EXPECT_EQ(resolve_config_path(), "/etc/vorn/site.json");
    ::unsetenv("VORN_CONFIG");
}

}  // namespace
}  // namespace vorn
