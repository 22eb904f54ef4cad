/*
 * Drives the install command with recorders in place of the service manager and the firewall,
 * while the files it copies, replaces and protects are real ones in temporary folders. A test sets
 * up the user's home, the data folder or the program folder, runs install, then compares the
 * recorded calls, the files and the printed text. The members inherited from the fixture hold all
 * state, so a test that installs again replaces or clears the recorders first if it compares
 * calls. An empty optional from install means success; otherwise it holds the message for the
 * user. The port argument is tested separately, without the fixture.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/auth/logins.hpp"
#include "server/service/service_files.hpp"
#include "server/service/systemd_unit.hpp"
#include "tests/server/service/service_fixture.hpp"

namespace vorn {
namespace {

using namespace vorn::test;
using Calls = std::vector<std::string>;

class Install : public ServiceFixture {
protected:
    // A console installation with a login, instances and a driver of the user's own.
    void bring_stores() {
        // The login also shapes the output: an installation without one starts its text with the
        // "No login yet" line, which the full comparison in the first test has no room for.
        write_file(home / "admin.json", logins_document({make_login("admin", "pw")}));
        write_file(home / "config.json", R"({"instances": []})");
        // Readable by others on purpose, like the folder below: the copies must come out as 0600
        // and 0700, which shows that install sets the modes itself instead of taking them over.
        write_file(home / "drivers" / "mine" / "driver.js", "// mine", fs::perms(0644));
        fs::permissions(home / "drivers", fs::perms(0755));
    }
    std::string give_data() const { return "give_folder_to_service " + data.string() + " vornix"; }
};

TEST_F(Install, FreshInstallRegistersStartsOpensThePortAndBringsTheStoresAlong) {
    bring_stores();
    ASSERT_EQ(install({"install", "--port", "9000"}), std::nullopt);

    // The access check comes first, so a user without the rights changes nothing. The folder is
    // handed over before create and start, since the service runs under that account and needs its
    // files from the first moment. With no service present, the stop and remove steps are left
    // out.
    EXPECT_EQ(services.calls, (Calls{"check_access", "exists", give_data(), "create", "start"}));
    // The delete runs even on a first install, so that repeated installs end with one rule instead
    // of a pile of them.
    EXPECT_EQ(firewall.calls, (Calls{"delete_rule vornix", "allow_tcp_port vornix 9000"}));
    ASSERT_EQ(services.created.size(), 1u);
    const ServiceRegistration& r = services.created[0];
    EXPECT_EQ(r.name, "vornix");
    EXPECT_EQ(r.display_name, "Vorn orchestrator (vornix)");
    EXPECT_EQ(r.description, "Vorn device orchestrator (vornix) - http://localhost:9000");
    EXPECT_EQ(r.program, programs / "vornix");
    EXPECT_EQ(r.arguments, (std::vector<std::string>{"service-run"}));
    EXPECT_EQ(r.working_folder, data);
    using Environment = std::vector<std::pair<std::string, std::string>>;
    // The program lies outside the data folder and gets no path argument, so this variable is what
    // names the folder.
    EXPECT_EQ(r.environment, (Environment{{"VORN_SERVICE_DIR", data.string()}}));
    EXPECT_EQ(r.account, "vornix");
    EXPECT_TRUE(r.start_with_machine);
    EXPECT_EQ(r.restart_delay, std::chrono::seconds(5));
    EXPECT_EQ(r.restart_limit, 3u);
    EXPECT_EQ(r.restart_reset_period, std::chrono::seconds(86400));

    EXPECT_EQ(read_file(programs / "vornix"), "program v1");
    EXPECT_EQ(mode_of(programs / "vornix"), fs::perms(0755));
    EXPECT_FALSE(fs::exists(programs / ".vorn-server.new"));
    EXPECT_FALSE(fs::exists(data / "vornix"));
    // Bare digits without a line end. Neither the arguments nor the environment above carry the
    // port, so the service depends on this file for it.
    EXPECT_EQ(read_file(data / "port"), "9000");
    EXPECT_EQ(mode_of(data), fs::perms(0700));
    EXPECT_EQ(mode_of(data / "port"), fs::perms(0600));
    EXPECT_EQ(read_file(data / "admin.json"), read_file(home / "admin.json"));
    EXPECT_EQ(mode_of(data / "admin.json"), fs::perms(0600));
    EXPECT_EQ(mode_of(data / "config.json"), fs::perms(0600));
    EXPECT_EQ(mode_of(data / "drivers" / "mine" / "driver.js"), fs::perms(0600));
    EXPECT_EQ(mode_of(data / "drivers"), fs::perms(0700));

    // Comparing the whole text also fixes the order of the stores and rules out extra lines. The
    // uninstall line must name the installed copy, not the program that ran install.
    EXPECT_EQ(out.str(), "Brought along " + (home / "admin.json").string() + "\n" +
                             "Brought along " + (home / "config.json").string() + "\n" +
                             "Brought along " + (home / "drivers").string() + "\n" +
                             "\n"
                             "Vorn is installed and running: http://localhost:9000\n"
                             "  files:     " + data.string() + "\n" +
                             "  log:       " + (data / "vorn.log").string() + "\n" +
                             "  stop:      sudo systemctl stop vornix\n"
                             "  uninstall: sudo \"" + (programs / "vornix").string() + "\" uninstall   (the files stay)\n");
}

TEST_F(Install, SecondInstallReplacesTheServiceAndProgramButNeverTheStores) {
    bring_stores();
    ASSERT_EQ(install({"install"}), std::nullopt);
    // Home and data get different contents from here on, so the final check can tell a kept store
    // from one that was copied again.
    write_file(data / "config.json", R"({"instances": [{"id": "lamp"}]})");

    write_file(program, "program v2", fs::perms(0755));
    write_file(home / "config.json", R"({"instances": [{"id": "other"}]})");
    // A new recorder drops the first run's calls and registrations at once; it then has to be told
    // that a service exists.
    services = RecordingServiceManager{};
    services.installed = true;
    firewall.calls.clear();
    out.str("");
    ASSERT_EQ(install({"install"}), std::nullopt);

    // The old service must have ended, not just been asked to, before it is removed and its
    // successor is created.
    EXPECT_EQ(services.calls,
              (Calls{"check_access", "exists", "stop", "wait_until_stopped", "remove", give_data(), "create", "start"}));
    EXPECT_EQ(firewall.calls, (Calls{"delete_rule vornix", "allow_tcp_port vornix 8090"}));
    EXPECT_EQ(read_file(programs / "vornix"), "program v2");
    // The replaced program stays beside the new one under this name, with the content of the first
    // install.
    EXPECT_EQ(read_file(programs / ".vorn-server.old"), "program v1");
    EXPECT_EQ(read_file(data / "config.json"), R"({"instances": [{"id": "lamp"}]})");
    EXPECT_EQ(out.str().find("Brought along"), std::string::npos) << out.str();
    EXPECT_EQ(read_file(data / "port"), "8090");
}

TEST_F(Install, FromTheInstalledProgramItselfNothingIsCopied) {
    write_file(programs / "vornix", "installed program", fs::perms(0755));
    bring_stores();
    // Source and destination are the same file here, so a copy would set the program aside as
    // .vorn-server.old. The stores in home stay where they are too.
    ASSERT_EQ(install({"install"}, programs / "vornix"), std::nullopt);
    EXPECT_EQ(read_file(programs / "vornix"), "installed program");
    EXPECT_FALSE(fs::exists(programs / ".vorn-server.old"));
    EXPECT_FALSE(fs::exists(data / "admin.json"));
    ASSERT_EQ(services.created.size(), 1u);
    EXPECT_EQ(services.created[0].program, programs / "vornix");
}

// Root runs the program (the service's start, "uninstall"): the service's account owns the data
// folder, so the program and its folder must be root's alone, and copies that earlier installs left
// in the data folder must go.
TEST_F(Install, TheProgramLiesWhereOnlyRootCanChangeIt) {
    fs::create_directories(programs);
    fs::permissions(programs, fs::perms(0777));
    // Giving a folder to another user takes root's rights, so the test stops here when run by an
    // ordinary user.
    ASSERT_EQ(::chown(programs.c_str(), 65534, 65534), 0);  // left by someone else, open to all
    write_file(data / "vornix", "program of an older install", fs::perms(0755));
    write_file(data / ".vorn-server.old", "older still", fs::perms(0755));
    // A store next to the old program copies: the cleanup must take those two and leave this.
    write_file(data / "config.json", "{}");
    ASSERT_EQ(install({"install"}), std::nullopt);

    for (const fs::path& path : {programs, programs / "vornix"}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, ::geteuid()) << path;  // root, as install runs
        EXPECT_EQ(st.st_gid, ::getegid()) << path;
        // The mask drops the file type but keeps the setuid, setgid and sticky bits: a folder's
        // 040755 becomes 0755, while a stray setgid bit would give 02755 and fail.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << path;
    }
    EXPECT_EQ(read_file(programs / "vornix"), "program v1");
    EXPECT_FALSE(fs::exists(data / "vornix"));
    EXPECT_FALSE(fs::exists(data / ".vorn-server.old"));
    EXPECT_EQ(read_file(data / "config.json"), "{}");
    ASSERT_EQ(services.created.size(), 1u);
    auto unit = systemd_unit_text(services.created[0]);
    ASSERT_TRUE(unit);
    // The line breaks at both ends pin the complete line, so an additional argument would not
    // match.
    EXPECT_NE(unit->find("\nExecStart=\"" + (programs / "vornix").string() + "\" \"service-run\"\n"), std::string::npos)
        << *unit;
    EXPECT_NE(out.str().find("  uninstall: sudo \"" + (programs / "vornix").string() + "\" uninstall"), std::string::npos);
}

TEST_F(Install, TheDataFolderCannotHoldTheProgramFolderNorLieInIt) {
    // The three ways to overlap: the same folder, data inside the program folder, and the program
    // folder inside data.
    for (const fs::path& folder : {programs, programs / "data", programs.parent_path()}) {
        data = folder;
        EXPECT_EQ(install({"install"}), folder.string() + ": the data folder must lie outside " + programs.string());
        // The recorder is not reset between rounds, so a registration made in any of them would
        // still show here.
        EXPECT_TRUE(services.created.empty());
    }
}

// A second install runs as root in a folder the service's account can write: a link planted where
// install writes must not carry the write (or a change of mode) to what it points at.
TEST_F(Install, LinksPlantedInTheDataFolderAreNotFollowed) {
    const fs::path outside = temp / "root-only";
    for (const char* name : {".vorn-server.new", ".vorn-server.old", "vornix", "port", "config.json", "drivers"}) {
        // Each round starts without the program and stores of the one before, so the planted link
        // is the only thing in the data folder.
        fs::remove_all(data);
        fs::remove_all(programs);
        write_file(outside, "root's own", fs::perms(0600));
        // Gives install a store to bring along, so that in the config.json round the link sits
        // exactly where that copy should go.
        write_file(home / "config.json", "{}");
        fs::create_directories(data);
        fs::create_symlink(outside, data / name);
        // Install has to succeed in spite of the link; refusing to go on would fail here.
        ASSERT_EQ(install({"install"}), std::nullopt) << name;
        EXPECT_EQ(read_file(outside), "root's own") << name;
        // Checked apart from the content, because a chmod through the link would change the mode
        // and leave the text as it was.
        EXPECT_EQ(mode_of(outside), fs::perms(0600)) << name;
    }
}

TEST_F(Install, WithoutLoginOrTerminalPointsToThePage) {
    ASSERT_EQ(install({"install"}), std::nullopt);
    // A backward search from position 0 can only match at 0, so this means "starts with"; whatever
    // follows is left open.
    EXPECT_EQ(out.str().rfind("No login yet: open Vorn's page to choose the admin's name and password.\n", 0), 0u)
        << out.str();
}

TEST_F(Install, LinksInTheStoresAreNotFollowed) {
    write_file(temp / "secret", "not for the service");
    write_file(home / "drivers" / "mine" / "driver.js", "// mine");
    fs::create_symlink(temp / "secret", home / "drivers" / "mine" / "stolen.js");
    ASSERT_EQ(install({"install"}), std::nullopt);
    EXPECT_TRUE(fs::exists(data / "drivers" / "mine" / "driver.js"));
    // symlink_status looks at the entry itself, so even a copied link with a missing target would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "drivers" / "mine" / "stolen.js")));
}

TEST_F(Install, AFailingStepEndsTheCommandWithItsMessage) {
    // One row per step that fails: the call's name, the error the recorder gives for it, the
    // message install must return, and the calls made up to and including that step. The text for
    // the folder step already names what was being done, so it is passed on without a prefix.
    struct Case {
        std::string failing;
        std::string error;
        std::string message;
        Calls calls;
    } cases[] = {
        {"check_access", "this needs root", "Cannot manage services (this needs root) - run this as root (with sudo).",
         {"check_access"}},
        {"remove", "unit busy", "removing the old service: unit busy",
         {"check_access", "exists", "stop", "wait_until_stopped", "remove"}},
        {"give_folder_to_service", "making the user vornix: no useradd", "making the user vornix: no useradd",
         {"check_access", "exists", "stop", "wait_until_stopped", "remove", "give"}},
        {"create", "bad unit", "creating the service: bad unit",
         {"check_access", "exists", "stop", "wait_until_stopped", "remove", "give", "create"}},
        // The service stays registered, without a firewall rule or summary; the next install replaces it.
        {"start", "start limit hit", "starting the service: start limit hit",
         {"check_access", "exists", "stop", "wait_until_stopped", "remove", "give", "create", "start"}},
    };
    for (auto& c : cases) {
        services = RecordingServiceManager{};
        // An existing service makes install go through stop, wait and remove too; otherwise the
        // "remove" row would never reach its failure.
        services.installed = true;
        services.failures[c.failing] = c.error;
        firewall.calls.clear();
        out.str("");
        EXPECT_EQ(install({"install"}), c.message) << c.failing;
        Calls calls;
        // The folder call carries a path that differs per run, so it is cut to "give" to match the
        // fixed table.
        for (auto& call : services.calls) calls.push_back(call.rfind("give", 0) == 0 ? "give" : call);
        EXPECT_EQ(calls, c.calls) << c.failing;
        // Both firewall steps come after a successful start, so even the last row leaves the rules
        // untouched.
        EXPECT_TRUE(firewall.calls.empty()) << c.failing;
        EXPECT_EQ(out.str().find("Vorn is installed"), std::string::npos) << c.failing;
    }
}

TEST(InstallPort, FirstPortArgumentOrTheDefault) {
    ::setenv("PORT", "7000", 1);  // the service keeps its own port, whatever the installing shell says
    // The first --port wins over a later one, and it counts before "install" as well. A missing
    // value, or one that is no port, gives 8090: 70000 is above 65535 and must not wrap around to
    // 4464. A leading plus sign is accepted.
    struct Case {
        std::vector<std::string> args;
        std::uint16_t port;
    } cases[] = {
        {{"install", "--port", "9000", "--port", "9100"}, 9000},
        {{"install", "--port"}, 8090},
        {{"install", "--port", "70000"}, 8090},
        {{"install", "--port", "+9000"}, 9000},
        {{"install", "--port", "abc"}, 8090},
        {{"install"}, 8090},
        {{"--port", "9001", "install"}, 9001},
    };
    for (auto& c : cases) {
        std::string shown;
        for (auto& a : c.args) shown += a + " ";
        EXPECT_EQ(install_port(c.args), c.port) << shown;
    }
    ::unsetenv("PORT");
}

}  // namespace
}  // namespace vorn
