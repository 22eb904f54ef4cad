#include <gtest/gtest.h>

#include "server/data/driver_seed.hpp"
#include "tests/server/service/service_fixture.hpp"

namespace vorn {
namespace {

using namespace vorn::test;
using Calls = std::vector<std::string>;

class Uninstall : public ServiceFixture {};

TEST_F(Uninstall, RemovesServiceAndRuleButKeepsTheDataFolder) {
    write_file(data / "admin.json", "{}");
    write_file(data / "config.json", R"({"instances": []})");
    seed_drivers_folder_at(data / "drivers", EMBEDDED_DRIVERS);
    write_file(data / "drivers" / "mine" / "driver.js", "// mine");
    services.installed = true;

    ASSERT_EQ(uninstall({"uninstall"}), std::nullopt);

    EXPECT_EQ(services.calls, (Calls{"check_access", "exists", "stop", "remove"}));
    EXPECT_EQ(firewall.calls, (Calls{"delete_rule vornix"}));
    auto builtin = collect_embedded_driver_files(EMBEDDED_DRIVERS).size();
    EXPECT_EQ(out.str(), "Vorn's service is removed.\n"
                         "Removed " + std::to_string(builtin) + " built-in drivers (they come back with the next install).\n"
                         "Kept the drivers changed or added there: mine\n"
                         "Your login and devices are still in " + data.string() +
                             " (`uninstall --purge` removes it all).\n");
    EXPECT_EQ(read_file(data / "admin.json"), "{}");
    EXPECT_TRUE(fs::exists(data / "config.json"));
    EXPECT_TRUE(fs::exists(data / "drivers" / "mine" / "driver.js"));
}

TEST_F(Uninstall, WithNothingInstalledStillRemovesTheRule) {
    for (auto args : {Calls{"uninstall"}, Calls{"uninstall", "--purge"}}) {
        services = RecordingServiceManager{};
        firewall.calls.clear();
        out.str("");
        ASSERT_EQ(uninstall(args), std::nullopt) << args.size();
        EXPECT_EQ(services.calls, (Calls{"check_access", "exists"}));
        EXPECT_EQ(firewall.calls, (Calls{"delete_rule vornix"}));
        EXPECT_EQ(out.str(), "Vorn's service is removed.\n");
    }
}

TEST_F(Uninstall, PurgeRemovesTheDataFolder) {
    write_file(data / "admin.json", "{}");
    write_file(data / "vornix", "program", fs::perms(0755));
    ASSERT_EQ(uninstall({"uninstall", "--purge"}), std::nullopt);
    EXPECT_FALSE(fs::exists(data));
    EXPECT_EQ(out.str(), "Vorn's service is removed.\n"
                         "Removed " + data.string() + " (login, devices, drivers, the program).\n");
}

TEST_F(Uninstall, FailuresEndTheCommand) {
    services.installed = true;
    services.failures["remove"] = "unit busy";
    EXPECT_EQ(uninstall({"uninstall"}), "removing the service: unit busy");
    EXPECT_TRUE(firewall.calls.empty());

    services = RecordingServiceManager{};
    services.failures["check_access"] = "this needs root";
    EXPECT_EQ(uninstall({"uninstall"}), "Cannot manage services (this needs root) - run this as root (with sudo).");
    EXPECT_EQ(services.calls, (Calls{"check_access"}));
}

}  // namespace
}  // namespace vorn
