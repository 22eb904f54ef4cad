// The unit that install writes, run the way systemd runs it: its ExecStart line with its
// Environment lines, in its WorkingDirectory, with the real program. There is no systemd here, so
// the test reads the unit's quoting itself (systemd-analyze checks that quoting in systemd_unit_test).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/service/systemd_unit.hpp"
#include "tests/server/service/service_fixture.hpp"
#include "tests/support/eventually.hpp"

extern char** environ;

namespace vorn {
namespace {

using namespace vorn::test;

const fs::path PROGRAM = fs::path(VORN_BINARY_DIR) / "server" / "vornix";

// The value of the first line starting with `key` "=".
std::string unit_value(const std::string& unit, const std::string& key) {
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

// systemd's words: blanks between, double quotes around, backslash escapes inside; "%%" is "%", and
// in a command's arguments "$$" is "$".
std::vector<std::string> unit_words(const std::string& text, bool command) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        std::string word;
        const bool quoted = text[i] == '"';
        if (quoted) ++i;
        for (; i < text.size() && (quoted ? text[i] != '"' : text[i] != ' '); ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
            else if ((text[i] == '%' || (text[i] == '$' && command && !words.empty())) && i + 1 < text.size() &&
                     text[i + 1] == text[i])
                ++i;
            word += text[i];
        }
        if (quoted) ++i;
        words.push_back(word);
    }
    return words;
}

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool answers(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

class InstalledUnit : public ServiceFixture {
protected:
    void TearDown() override {
        if (service > 0) {
            ::kill(-service, SIGKILL);
            ::waitpid(service, nullptr, 0);
        }
        ServiceFixture::TearDown();
    }

    // Starts the unit's command as systemd would: a process group of its own, the unit's folder and
    // environment, an invocation id, no terminal.
    void start(const std::string& unit) {
        std::vector<std::string> command = unit_words(unit_value(unit, "ExecStart"), true);
        ASSERT_FALSE(command.empty()) << unit;
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("VORN_SERVICE_DIR=", 0) != 0) environment.push_back(*e);
        std::istringstream lines(unit);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("Environment=", 0) == 0)
                for (auto& word : unit_words(line.substr(12), false)) environment.push_back(word);
        environment.push_back("INVOCATION_ID=0123456789abcdef");
        // A path setting: the whole value, with only specifiers to undo.
        std::string folder;
        const std::string value = unit_value(unit, "WorkingDirectory");
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
            folder += value[i];
        }

        std::vector<char*> argv, envp;
        for (auto& word : command) argv.push_back(word.data());
        argv.push_back(nullptr);
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        service = ::fork();
        if (service == 0) {
            ::setpgid(0, 0);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            if (::chdir(folder.c_str()) != 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }

    pid_t service = -1;
};

TEST_F(InstalledUnit, RunsTheServerInTheChosenDataFolder) {
    ASSERT_TRUE(fs::exists(PROGRAM)) << PROGRAM << " is built with the tests";
    ::unsetenv("VORN_SERVICE_DIR");
    data = temp / "chosen data 100% $HOME";
    const std::uint16_t port = free_port();
    ASSERT_EQ(install({"install", "--port", std::to_string(port)}, PROGRAM), std::nullopt);
    ASSERT_EQ(services.created.size(), 1u);
    auto unit = systemd_unit_text(services.created[0]);
    ASSERT_TRUE(unit);

    start(*unit);
    ASSERT_GT(service, 0);
    // The server answers on the port saved in the chosen folder, logging there.
    EXPECT_TRUE(eventually([&] { return answers(port) && fs::exists(data / "vorn.log"); }, std::chrono::seconds(60)))
        << *unit;
    EXPECT_TRUE(fs::is_directory(data / "drivers"));

    ::kill(service, SIGTERM);
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(service, &status, WNOHANG) == service; }, std::chrono::seconds(30));
    ASSERT_TRUE(ended);
    service = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vorn
