/*
 * Turns service registrations into systemd unit text and checks the lines, the quoting and the
 * refusals, then has `systemd-analyze` read a generated unit where that tool is installed. The
 * same `run_program` that starts the tool is tested at the end with plain commands. Between them,
 * a sample of ufw's numbered status is parsed for the rules carrying one comment. These tests need
 * no root rights and register no service.
 */
#include <gtest/gtest.h>

#include "server/service/linux_firewall.hpp"
#include "server/service/run_program.hpp"
#include "server/service/service_install.hpp"
#include "server/service/systemd_unit.hpp"
#include "tests/server/service/service_fixture.hpp"

namespace vorn {
namespace {

using namespace vorn::test;

// Matches whole lines: the newline put in front lets the first line match too, and "RestartSec=5"
// is not found in "RestartSec=50". A last line without a newline at its end is not found.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(SystemdUnit, CarriesTheRegistration) {
    // Port 9000 is expected in the description but not in ExecStart, which carries just
    // `service-run`.
    auto unit = systemd_unit_text(service_registration("/var/lib/vornix/vornix", "/var/lib/vornix", 9000));
    ASSERT_TRUE(unit);
    for (const char* line : {"Description=Vorn device orchestrator (vornix) - http://localhost:9000",
                             "ExecStart=\"/var/lib/vornix/vornix\" \"service-run\"", "WorkingDirectory=/var/lib/vornix",
                             "Environment=\"VORN_SERVICE_DIR=/var/lib/vornix\"",
                             "User=vornix", "Group=vornix", "Restart=on-failure", "RestartSec=5",
                             "StartLimitIntervalSec=86400", "StartLimitBurst=4", "KillMode=mixed", "UMask=0077",
                             "WantedBy=multi-user.target"})
        EXPECT_TRUE(has_line(*unit, line)) << line << "\n" << *unit;
}

TEST(SystemdUnit, PathsThatCannotGoIntoAUnitAreRefused) {
    // A newline in a path would end its line in the unit, and the rest would be read as a
    // directive of its own.
    EXPECT_FALSE(systemd_unit_text(service_registration("/opt/a\nExecStartPre=/bin/evil", "/opt", 8090)));
    EXPECT_FALSE(systemd_unit_text(service_registration("/opt/vornix", "/opt/\x01", 8090)));
    auto odd_variable = service_registration("/opt/vornix/vornix", "/var/lib/vornix", 8090);
    // A blank isn't allowed in a variable's name, and quoting can't help there, so the whole unit
    // is refused.
    odd_variable.environment = {{"A B", "x"}};
    EXPECT_FALSE(systemd_unit_text(odd_variable));
}

TEST(SystemdUnit, TheDataFolderIsQuotedForTheEnvironment) {
    auto unit = systemd_unit_text(service_registration("/opt/vornix/vornix", "/srv/my \"data\" 100% \\ $HOME", 8090));
    ASSERT_TRUE(unit);
    EXPECT_TRUE(has_line(*unit, "Environment=\"VORN_SERVICE_DIR=/srv/my \\\"data\\\" 100%% \\\\ $HOME\"")) << *unit;
}

// systemd's own reading of the unit, with blanks, "%" and "$" in the program's folder and quotes too
// in the data folder's name (a program's name may not hold quotes).
TEST(SystemdUnit, PassesSystemdAnalyzeVerify) {
    if (!program_available("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    TempDir temp;
    const fs::path folder = temp / "program folder 100% $HOME";
    const fs::path data = temp / "data \"folder\" 100% $HOME";
    // The program has to exist and be executable, because the verification also looks at the
    // command in ExecStart.
    write_file(folder / "vornix", "#!/bin/sh\n", fs::perms(0755));
    fs::create_directories(data);
    auto unit = systemd_unit_text(service_registration(folder / "vornix", data, 8090));
    ASSERT_TRUE(unit);
    write_file(temp / "vornix.service", *unit, fs::perms(0644));
    auto run = run_program("systemd-analyze", {"verify", (temp / "vornix.service").string()});
    EXPECT_TRUE(run.ok()) << run.failure_text();
    // Warnings can be printed while the exit code is still zero, so the output must be empty as
    // well.
    EXPECT_EQ(run.output, "") << *unit;

    // The check sees the program: a unit naming a missing one fails it.
    fs::remove(folder / "vornix");
    EXPECT_FALSE(run_program("systemd-analyze", {"verify", (temp / "vornix.service").string()}).ok());
}

TEST(UfwRules, TheRulesOfOneNameHighestFirst) {
    const std::string status = "Status: active\n"
                               "\n"
                               "     To                         Action      From\n"
                               "     --                         ------      ----\n"
                               "[ 1] 22/tcp                     ALLOW IN    Anywhere\n"
                               "[ 2] 8090/tcp                   ALLOW IN    Anywhere                   # vornix\n"
                               "[ 3] 9000/tcp                   ALLOW IN    Anywhere                   # vornix-old\n"
                               "[10] 8090/tcp (v6)              ALLOW IN    Anywhere (v6)              # vornix\n";
    // ufw renumbers its rules after a deletion: removing rule 2 first would turn rule 10 into rule
    // 9. Highest first keeps the remaining numbers valid. Rule 3 is left out because "vornix-old"
    // only begins with the name.
    EXPECT_EQ(ufw_rule_numbers(status, "vornix"), (std::vector<int>{10, 2}));
    EXPECT_TRUE(ufw_rule_numbers("Status: inactive\n", "vornix").empty());
}

TEST(RunProgram, ArgumentsGoAsAListAndSlowToolsAreCut) {
    // A shell would expand `$HOME` and act on ";" and "|". They come back unchanged because each
    // list element reaches the program as one argument.
    auto echo = run_program("/bin/echo", {"a b", "$HOME", ";", "|"});
    EXPECT_TRUE(echo.ok());
    EXPECT_EQ(echo.output, "a b $HOME ; |\n");

    auto slow = run_program("/bin/sleep", {"30"}, std::chrono::milliseconds(100));
    // A tool cut off at its limit has no exit code, so the reason is in `error`. A program that
    // can't be started has none either, as the last check shows.
    EXPECT_FALSE(slow.exit_code);
    EXPECT_NE(slow.error.find("no answer"), std::string::npos) << slow.error;

    EXPECT_FALSE(run_program("/no/such/tool", {}).exit_code);
}

}  // namespace
}  // namespace vorn
