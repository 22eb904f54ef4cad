// A real MQTT broker for the MQTT driver tests: Debian's mosquitto with its own configuration in a
// temporary folder, listening on a free loopback port, anonymous clients allowed, nothing kept on
// disk. Started per test and stopped (SIGTERM) when destroyed.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace vorn::drivers_test {

inline constexpr const char* kMosquitto = "/usr/sbin/mosquitto";

class MosquittoBroker {
public:
    MosquittoBroker() {
        port_ = free_port();
        auto config = folder_ / "mosquitto.conf";
        // Run as whoever runs the test: started as root, mosquitto would otherwise switch users.
        const passwd* me = getpwuid(geteuid());
        std::ofstream(config) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                              << "log_dest none\nuser " << (me ? me->pw_name : "root") << "\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            int quiet = ::open("/dev/null", O_WRONLY);  // its warning on running as root is no news here
            if (quiet >= 0) ::dup2(quiet, 2);
            ::execl(kMosquitto, kMosquitto, "-c", config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ < 0) throw std::runtime_error("fork failed");
        wait_until_accepting();
    }
    ~MosquittoBroker() { stop(); }
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    unsigned short port() const { return port_; }

private:
    static unsigned short free_port() {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        return acceptor.local_endpoint().port();
    }

    // Polls for the listener; a broker that exited (its port taken meanwhile) fails the test.
    void wait_until_accepting() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket socket(io);
            boost::system::error_code ec;
            socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
            if (!ec) return;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("mosquitto exited before it listened on port " + std::to_string(port_));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        throw std::runtime_error("mosquitto does not listen on port " + std::to_string(port_));
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    test::TempDir folder_{"vorn-mosquitto-"};
    unsigned short port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace vorn::drivers_test
