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
    // Fills the folder with unchanged built-in drivers, which uninstall may delete. The driver
    // "mine" added below isn't one of them and has to survive.
    seed_drivers_folder_at(data / "drivers", EMBEDDED_DRIVERS);
    write_file(data / "drivers" / "mine" / "driver.js", "// mine");
    services.installed = true;

    ASSERT_EQ(uninstall({"uninstall"}), std::nullopt);

    // The service is stopped before it is removed; both calls depend on `exists` having found one.
    EXPECT_EQ(services.calls, (Calls{"check_access", "exists", "stop", "remove"}));
    EXPECT_EQ(firewall.calls, (Calls{"delete_rule vornix"}));
    // Counted from the embedded tree, so the expected message stays right when built-in drivers
    // are added or dropped.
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
        // Both rounds share the fixture, so the calls and the output of the first must be cleared
        // before the second is compared.
        services = RecordingServiceManager{};
        firewall.calls.clear();
        out.str("");
        ASSERT_EQ(uninstall(args), std::nullopt) << args.size();
        EXPECT_EQ(services.calls, (Calls{"check_access", "exists"}));
        EXPECT_EQ(firewall.calls, (Calls{"delete_rule vornix"}));
        // With no data or program folder present, even `--purge` prints nothing about folders.
        EXPECT_EQ(out.str(), "Vorn's service is removed.\n");
    }
}

TEST_F(Uninstall, PurgeRemovesTheDataAndProgramFolders) {
    // `services.installed` stays unset: purging works on the folders even when no service is
    // found.
    write_file(data / "admin.json", "{}");
    write_file(programs / "vornix", "program", fs::perms(0755));
    ASSERT_EQ(uninstall({"uninstall", "--purge"}), std::nullopt);
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(programs));
    EXPECT_EQ(out.str(), "Vorn's service is removed.\n"
                         "Removed " + data.string() + " (login, devices, drivers).\n"
                         "Removed " + programs.string() + " (the program).\n");
}

// Uninstall runs as root in a folder the service's account can write: links planted there (the
// drivers folder itself, a folder inside it, a file) must not lead a removal outside.
TEST_F(Uninstall, LinksInTheDataFolderRemoveNothingOutside) {
    const fs::path outside = temp / "elsewhere";
    // Rebuilds both folders from nothing, since the run before may have removed the data folder.
    // `remove_all` deletes a link itself and doesn't follow it.
    auto plant = [&] {
        fs::remove_all(outside);
        fs::remove_all(data);
        write_file(outside / ".keys" / "id", "root's own");
        // Unchanged built-in drivers are just what uninstall deletes in a real drivers folder. If
        // it followed a link to this copy, the copy would end up empty, which `untouched` would
        // notice.
        seed_drivers_folder_at(outside / "copy", EMBEDDED_DRIVERS);  // built-in drivers, unchanged
        write_file(data / "admin.json", "{}");
    };
    auto untouched = [&](const char* how) {
        EXPECT_EQ(read_file(outside / ".keys" / "id"), "root's own") << how;
        EXPECT_FALSE(fs::is_empty(outside / "copy")) << how;
    };
    for (auto args : {Calls{"uninstall"}, Calls{"uninstall", "--purge"}}) {
        plant();
        // Here the drivers folder itself is the link; its parent exists because `plant` wrote
        // admin.json there.
        fs::create_directory_symlink(outside, data / "drivers");
        ASSERT_EQ(uninstall(args), std::nullopt);
        untouched("drivers linked");

        plant();
        fs::create_directories(data / "drivers");
        // Now the drivers folder is real and the links are inside it: two to folders and one to a
        // file, each with a different target outside.
        fs::create_directory_symlink(outside / ".keys", data / "drivers" / ".partial");
        fs::create_directory_symlink(outside / "copy", data / "drivers" / "elsewhere");
        fs::create_symlink(outside / ".keys" / "id", data / "drivers" / ".builtin.json");
        ASSERT_EQ(uninstall(args), std::nullopt);
        untouched("links inside drivers");
    }
    // The last round was a purge, so the data folder is gone together with its links, while their
    // targets were still intact.
    EXPECT_FALSE(fs::exists(data));
}

TEST_F(Uninstall, FailuresEndTheCommand) {
    services.installed = true;
    services.failures["remove"] = "unit busy";
    EXPECT_EQ(uninstall({"uninstall"}), "removing the service: unit busy");
    // A service that couldn't be removed keeps its firewall rule, as the command ends at the first
    // failure.
    EXPECT_TRUE(firewall.calls.empty());

    services = RecordingServiceManager{};
    services.failures["check_access"] = "this needs root";
    EXPECT_EQ(uninstall({"uninstall"}), "Cannot manage services (this needs root) - run this as root (with sudo).");
    EXPECT_EQ(services.calls, (Calls{"check_access"}));
}

}  // namespace
}  // namespace vorn
