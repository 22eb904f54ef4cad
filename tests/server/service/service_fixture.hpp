// A console installation to install from (the program and its stores in a folder of their own),
// and the program folder and data folder to install into, all under a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "server/service/service_install.hpp"
#include "tests/server/service/service_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0600)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The logins are read from the working folder, which install makes the data folder.
        ::unsetenv("VORN_ADMIN_FILE");
        ::unsetenv("VORN_CONFIG");
        write_file(program, "program v1", fs::perms(0755));
    }
    void TearDown() override { fs::current_path(saved_cwd); }

    std::optional<std::string> install(const std::vector<std::string>& args, const fs::path& executable) {
        ServiceCommandSetup setup{services, firewall, data, executable, false, out, std::chrono::milliseconds(0), programs};
        return run_install(setup, args);
    }
    std::optional<std::string> install(const std::vector<std::string>& args) { return install(args, program); }
    std::optional<std::string> uninstall(const std::vector<std::string>& args) {
        ServiceCommandSetup setup{services, firewall, data, program, false, out, std::chrono::milliseconds(0), programs};
        return run_uninstall(setup, args);
    }

    TempDir temp;
    fs::path home = temp / "home";
    fs::path program = home / "vornix";
    fs::path data = temp / "lib" / "vornix";
    fs::path programs = temp / "opt" / "vornix";
    RecordingServiceManager services;
    RecordingFirewall firewall;
    std::ostringstream out;
    fs::path saved_cwd = fs::current_path();
};

}  // namespace vorn::test
