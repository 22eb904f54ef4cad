// The systemd and firewall layers against stand-ins for systemctl, ufw and firewall-cmd found first
// on the search path: each records its arguments, so the tests see exactly what the real tools
// would be asked, without a service manager or firewall on the machine.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "server/service/linux_firewall.hpp"
#include "server/service/service_install.hpp"
#include "server/service/systemd_service_manager.hpp"
#include "server/service/systemd_unit.hpp"
#include "tests/server/service/service_fixture.hpp"

namespace vorn {
namespace {

using namespace vorn::test;
using Calls = std::vector<std::string>;

class LinuxTools : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        // getenv returns null for an unset variable, and a std::string must not be built from
        // null.
        saved_path = path ? path : "";
        fs::create_directories(tools);
        ::setenv("PATH", tools.c_str(), 1);  // nothing but the stand-ins
    }
    void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

    // A tool that records "name args..." and answers by its arguments (`cases` is a sh case body).
    void tool(const std::string& name, const std::string& cases = "") {
        // The script records first and answers second, so a call that fails is listed too. "$*"
        // joins the arguments with blanks: for "ufw status numbered" the case word is "status
        // numbered". Arguments without a matching case print nothing and succeed; a case that
        // should fail has to exit by itself. It uses only what the shell has built in, because
        // PATH holds no other tools.
        write_file(tools / name,
                   "#!/bin/sh\necho \"" + name + " $*\" >> '" + (temp / "calls").string() + "'\ncase \"$*\" in\n" + cases +
                       "\nesac\nexit 0\n",
                   fs::perms(0755));
    }
    // The list is empty as long as no tool has run, which some tests rely on. As the arguments are
    // joined by blanks, a line does not show where one argument ended.
    Calls calls() {
        Calls lines;
        std::istringstream text(read_file(temp / "calls"));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    // Must stay above `tools`: members are initialized in the order of their declaration, and
    // `tools` is built from this one.
    TempDir temp;
    fs::path tools = temp / "bin";
    std::string saved_path;
};

TEST_F(LinuxTools, SystemdManagerAsksSystemctlForEachStep) {
    // The first is-active already says inactive, so the wait ends after a single question. Its
    // exit code 3 is an answer here, not an error.
    tool("systemctl", "'show --property=LoadState --value vornix.service') echo loaded;;\n"
                      "'is-active vornix.service') echo inactive; exit 3;;");
    const fs::path units = temp / "units";
    // An older unit file, so that remove has something to delete and create has to write the file
    // anew.
    write_file(units / "vornix.service", "old unit", fs::perms(0644));
    SystemdServiceManager manager("vornix", units);

    EXPECT_TRUE(manager.exists());
    manager.stop();
    manager.wait_until_stopped();
    EXPECT_EQ(manager.remove(), std::nullopt);
    EXPECT_FALSE(fs::exists(units / "vornix.service"));
    auto registration = service_registration("/var/lib/vornix/vornix", "/var/lib/vornix", 9000);
    EXPECT_EQ(manager.create(registration), std::nullopt);
    EXPECT_EQ(manager.start(), std::nullopt);

    EXPECT_EQ(read_file(units / "vornix.service"), systemd_unit_text(registration).value());
    EXPECT_EQ(mode_of(units / "vornix.service"), fs::perms(0644));
    // The stop uses --no-block and returns at once, which is why the wait has to ask is-active.
    // systemd keeps its loaded view of the units until a daemon-reload, so one follows the removal
    // and another comes before the new unit is enabled and started.
    EXPECT_EQ(calls(), (Calls{
                           "systemctl show --property=LoadState --value vornix.service",
                           "systemctl stop --no-block vornix.service",
                           "systemctl is-active vornix.service",
                           "systemctl disable vornix.service",
                           "systemctl daemon-reload",
                           "systemctl reset-failed vornix.service",
                           "systemctl daemon-reload",
                           "systemctl enable vornix.service",
                           "systemctl start vornix.service",
                       }));
}

TEST_F(LinuxTools, SystemdManagerReportsWhatSystemctlSaid) {
    // The show command succeeds even for an unknown unit, so exists has to go by the printed word
    // and not by the exit code.
    tool("systemctl", "'show --property=LoadState --value vornix.service') echo not-found;;\n"
                      "'start vornix.service') echo 'Job for vornix.service failed.' >&2; exit 1;;");
    SystemdServiceManager manager("vornix", temp / "units");
    EXPECT_FALSE(manager.exists());
    // The message is what the tool wrote to stderr, without the line end that echo adds.
    EXPECT_EQ(manager.start(), "Job for vornix.service failed.");
}

TEST_F(LinuxTools, TheDataFolderGoesToTheServiceAccountOwnerOnly) {
    // This useradd reports success without making an account, so the manager has to look the user
    // up again afterwards to notice.
    tool("useradd");
    // The tests' own account surely exists, and giving it files it already owns needs no root.
    passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    const fs::path data = temp / "data";
    write_file(data / "admin.json", "{}");
    // Opened up first, so that the 0700 below can only come from the handover.
    fs::permissions(data, fs::perms(0755));
    SystemdServiceManager manager("vornix", temp / "units");

    // An account that exists is used as it is; a missing one that useradd didn't make is an error.
    EXPECT_EQ(manager.give_folder_to_service(data, me->pw_name), std::nullopt);
    EXPECT_EQ(mode_of(data), fs::perms(0700));
    struct stat st {};
    ASSERT_EQ(::stat((data / "admin.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // No useradd for an account that was found; this also makes the single call counted further
    // down the missing user's.
    EXPECT_TRUE(calls().empty());

    auto error = manager.give_folder_to_service(data, "vornix-no-such-user");
    EXPECT_EQ(error, "making the user vornix-no-such-user: it is still missing");
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0], "useradd --system --user-group --home-dir " + data.string() +
                              " --no-create-home --shell /usr/sbin/nologin vornix-no-such-user");
}

// The account gets its folder, and nothing else: not what a link in it names (the link itself is
// given), nor a file that a hard link there shares with another folder.
TEST_F(LinuxTools, GivingTheDataFolderAwayFollowsNoLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no account \"nobody\" here";
    const uid_t uid = nobody->pw_uid;
    const fs::path data = temp / "data";
    const fs::path outside = temp / "outside";
    write_file(outside / "secret", "root's own");
    write_file(outside / "shared", "root's own");
    write_file(data / "sub" / "admin.json", "{}");
    fs::create_symlink(outside / "secret", data / "secret");
    fs::create_directory_symlink(outside, data / "sub" / "folder");
    // Both names share one inode, and the owner is stored there: changing it through data/shared
    // would change outside/shared as well. Unlike a symbolic link, it looks like an ordinary file,
    // so only its link count gives it away.
    fs::create_hard_link(outside / "shared", data / "shared");
    SystemdServiceManager manager("vornix", temp / "units");

    ASSERT_EQ(manager.give_folder_to_service(data, nobody->pw_name), std::nullopt);
    auto owner = [](const fs::path& path) {
        // lstat describes a link itself, where stat would give the owner of its target. A path
        // that can't be read yields -1, which matches none of the expected owners.
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    };
    EXPECT_EQ(owner(data), uid);
    EXPECT_EQ(owner(data / "sub"), uid);
    EXPECT_EQ(owner(data / "sub" / "admin.json"), uid);
    EXPECT_EQ(owner(data / "secret"), uid);  // the link itself
    for (const fs::path& path : {outside, outside / "secret", outside / "shared"}) EXPECT_EQ(owner(path), 0u) << path;
}

TEST_F(LinuxTools, UfwRuleIsFoundByItsCommentAndOpensTheTcpPort) {
    // Rules 2 and 5 carry the comment, for IPv4 and IPv6; rule 1 has none and must survive.
    tool("ufw", "'status') echo 'Status: active';;\n"
                "'status numbered') printf 'Status: active\\n\\n[ 1] 22/tcp ALLOW IN Anywhere\\n"
                "[ 2] 8090/tcp ALLOW IN Anywhere # vornix\\n[ 5] 8090/tcp (v6) ALLOW IN Anywhere (v6) # vornix\\n';;");
    LinuxFirewall firewall;
    firewall.delete_rule("vornix");
    firewall.allow_tcp_port("vornix", 9000);
    // ufw renumbers the rules after every delete, so the higher number goes first: deleting 2
    // first would turn 5 into 4. The new rule gets the same comment, by which the next delete_rule
    // finds it.
    EXPECT_EQ(calls(), (Calls{"ufw status", "ufw status numbered", "ufw --force delete 5", "ufw --force delete 2",
                              "ufw status", "ufw allow in 9000/tcp comment vornix"}));
}

TEST_F(LinuxTools, FirewalldRuleIsAServiceOfThatName) {
    // There is no ufw on the search path in this test, so the firewall layer turns to
    // firewall-cmd.
    tool("firewall-cmd", "'--state') echo running;;");
    LinuxFirewall firewall;
    firewall.delete_rule("vornix");
    firewall.allow_tcp_port("vornix", 9000);
    // The service is taken out of use before its definition is deleted, and the port goes with it,
    // being part of that definition. Changes made with --permanent reach the running firewall only
    // through the reload that ends both steps.
    EXPECT_EQ(calls(), (Calls{
                           "firewall-cmd --state",
                           "firewall-cmd --permanent --remove-service=vornix",
                           "firewall-cmd --permanent --delete-service=vornix",
                           "firewall-cmd --reload",
                           "firewall-cmd --state",
                           "firewall-cmd --permanent --new-service=vornix",
                           "firewall-cmd --permanent --service=vornix --add-port=9000/tcp",
                           "firewall-cmd --permanent --add-service=vornix",
                           "firewall-cmd --reload",
                       }));
}

TEST_F(LinuxTools, AnInactiveFirewallIsLeftAlone) {
    tool("ufw", "'status') echo 'Status: inactive';;");
    LinuxFirewall firewall;
    firewall.delete_rule("vornix");
    firewall.allow_tcp_port("vornix", 9000);
    // Both operations ask for the state on their own and stop at "inactive", so no rule is listed,
    // deleted or added.
    EXPECT_EQ(calls(), (Calls{"ufw status", "ufw status"}));
}

}  // namespace
}  // namespace vorn
