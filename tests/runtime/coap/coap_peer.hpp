// libcoap's example server (coap-server-openssl from Debian's libcoap3-bin) started on loopback
// with a pre-shared key, for the CoAP session and driver tests.
#pragma once

#include <boost/asio.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace vorn::test {

inline constexpr const char* kCoapServer = "/usr/bin/coap-server-openssl";

class LibcoapServer {
public:
    // `extra` are further server options (such as {"-l", "1-1000"} to drop its datagrams).
    explicit LibcoapServer(std::string key, std::vector<std::string> extra = {}) {
        plain_port_ = free_port_pair();
        std::vector<std::string> args{kCoapServer, "-A", "127.0.0.1", "-p", std::to_string(plain_port_), "-k", key,
                                      "-h", "", "-v", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(kCoapServer, argv.data());
            _exit(127);
        }
        wait_until_listening();
    }
    ~LibcoapServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The DTLS port: the plain port plus one.
    std::uint16_t port() const { return std::uint16_t(plain_port_ + 1); }

    static bool available() { return access(kCoapServer, X_OK) == 0; }

private:
    // A port whose successor is free too (the server takes both).
    static std::uint16_t free_port_pair() {
        namespace asio = boost::asio;
        asio::io_context io;
        for (int attempt = 0; attempt < 50; ++attempt) {
            asio::ip::udp::socket a(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            auto port = a.local_endpoint().port();
            if (port >= 65534) continue;
            boost::system::error_code ec;
            asio::ip::udp::socket b(io);
            b.open(asio::ip::udp::v4());
            b.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port + 1), ec);
            if (!ec) return port;
        }
        return 0;
    }
    // Waits until the server has bound its DTLS port, as the kernel's socket table shows. Nothing is
    // sent to the server: it numbers the datagrams it sends for "-l", and a probe that bound the
    // port itself could take it from the starting server.
    void wait_until_listening() {
        char wanted[32];
        std::snprintf(wanted, sizeof wanted, "0100007F:%04X", unsigned(port()));
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            std::ifstream table("/proc/net/udp");
            std::string line;
            while (std::getline(table, line)) {
                std::istringstream fields(line);
                std::string slot, local;
                if (fields >> slot >> local && local == wanted) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::uint16_t plain_port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace vorn::test
