// The program we ship, started for real: a copy of build/server/vornix in a scratch folder with an
// environment of the test's choosing, its output drained into memory (a driver that logs a lot
// must never block it on a full pipe), its port read from the banner. Plus a small client of its
// JSON API with a session cookie and a time limit on every call.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/json_parse.hpp"

namespace vorn::program_test {

namespace fs = std::filesystem;
using Environment = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kAdminUser = "admin";
inline constexpr const char* kAdminPassword = "whole-program-pass-1";

class VornixProcess {
public:
    // Starts `program` with `folder` as its working folder and only the given variables (plus PATH,
    // HOME and the admin login); returns once the banner names the port. Throws when the program
    // ends or stays silent past `start_limit`.
    VornixProcess(const fs::path& program, const fs::path& folder, const Environment& extra,
                  std::chrono::seconds start_limit = std::chrono::seconds(180)) {
        Environment env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", folder.string()},
                           {"ADMIN_USER", kAdminUser}, {"ADMIN_PASSWORD", kAdminPassword}};
        env.insert(env.end(), extra.begin(), extra.end());
        std::vector<std::string> texts;
        for (auto& [k, v] : env) texts.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& t : texts) envp.push_back(t.data());
        envp.push_back(nullptr);
        // The program works in its own folder (it moves there at start), so each scratch folder gets
        // a copy of its own: the build's folder is never written.
        fs::path copy = folder / program.filename();
        if (!fs::exists(copy)) fs::copy_file(program, copy);
        std::string path = copy.string();
        int fds[2];
        // close-on-exec: no other child of the test keeps this pipe open
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        started_at = std::chrono::steady_clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::close(fds[0]);
            ::close(fds[1]);
            if (::chdir(folder.c_str()) != 0) ::_exit(126);
            char* argv[] = {path.data(), const_cast<char*>("--port"), const_cast<char*>("0"), nullptr};
            ::execve(path.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            throw std::runtime_error("fork failed");
        }
        fd_ = fds[0];
        reader_ = std::thread([this] { drain(); });
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, started_at + start_limit, [&] { return port_ != 0 || ended_; });
        if (port_ == 0) {
            lock.unlock();
            std::string why = ended_ ? "ended before it listened" : "did not listen in time";
            stop();
            throw std::runtime_error("vornix " + why + ": " + exit_text() + "\n" + output_tail());
        }
    }
    ~VornixProcess() { stop(); }
    VornixProcess(const VornixProcess&) = delete;
    VornixProcess& operator=(const VornixProcess&) = delete;

    unsigned short port() const { return port_; }

    // True while the process runs; once it ended, exit_text() says how.
    bool alive() {
        std::lock_guard lock(wait_mutex_);
        reap(WNOHANG);
        return !status_;
    }
    std::string exit_text() {
        std::lock_guard lock(wait_mutex_);
        reap(WNOHANG);
        if (!status_) return "still running";
        if (WIFSIGNALED(*status_)) return std::string("killed by signal ") + std::to_string(WTERMSIG(*status_)) + " (" +
                                          strsignal(WTERMSIG(*status_)) + ")";
        return "exited with " + std::to_string(WEXITSTATUS(*status_));
    }
    // The end of what the program printed, for a failure message.
    std::string output_tail(std::size_t chars = 3000) const {
        std::lock_guard lock(mutex_);
        return output_.size() <= chars ? output_ : output_.substr(output_.size() - chars);
    }

    // SIGTERM, then SIGKILL when it has not ended within 15 s.
    void stop() {
        {
            std::lock_guard lock(wait_mutex_);
            if (pid_ > 0 && !status_) {
                ::kill(pid_, SIGTERM);
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
                while (!status_ && std::chrono::steady_clock::now() < until) {
                    reap(WNOHANG);
                    if (!status_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                if (!status_) {
                    ::kill(pid_, SIGKILL);
                    reap(0);
                }
            }
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::chrono::steady_clock::time_point started_at;

private:
    static constexpr std::size_t kKeptOutput = 256 * 1024;

    void reap(int flags) {
        if (pid_ <= 0 || status_) return;
        int status = 0;
        if (::waitpid(pid_, &status, flags) == pid_) status_ = status;
    }

    void drain() {
        static const std::regex banner("listening on :(\\d+)");
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                ended_ = true;
                changed_.notify_all();
                return;
            }
            output_.append(buf, static_cast<std::size_t>(n));
            if (port_ == 0) {
                std::smatch m;
                if (std::regex_search(output_, m, banner)) port_ = static_cast<unsigned short>(std::stoi(m[1]));
            }
            if (output_.size() > 2 * kKeptOutput) output_.erase(0, output_.size() - kKeptOutput);
            changed_.notify_all();
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    unsigned short port_ = 0;
    bool ended_ = false;
    std::mutex wait_mutex_;
    std::optional<int> status_;
};

struct ApiReply {
    unsigned status = 0;  // 0: no answer (refused, reset or timed out); `body` says why
    std::string body;
    std::string cookie;  // the first Set-Cookie's name=value
};

// The program's JSON API as the admin page uses it, signed in as the admin.
class Api {
public:
    explicit Api(unsigned short port) : port_(port) {}

    bool sign_in() {
        Json body = {{"username", kAdminUser}, {"password", kAdminPassword}};
        ApiReply r = call(boost::beast::http::verb::post, "/api/login", body.dump());
        cookie_ = r.cookie;
        return r.status == 200 && !cookie_.empty();
    }

    ApiReply call(boost::beast::http::verb method, const std::string& target, const std::string& body = {},
                  std::chrono::seconds limit = std::chrono::seconds(30)) const {
        namespace http = boost::beast::http;
        ApiReply out;
        try {
            boost::asio::io_context io;
            boost::beast::tcp_stream stream(io);
            stream.expires_after(limit);
            stream.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
            http::request<http::string_body> req{method, target, 11};
            req.set(http::field::host, "127.0.0.1");
            if (!cookie_.empty()) req.set(http::field::cookie, cookie_);
            if (!body.empty() || method == http::verb::post || method == http::verb::put) {
                req.set(http::field::content_type, "application/json");
                req.body() = body;
                req.prepare_payload();
            }
            boost::beast::error_code ec;
            stream.expires_after(limit);
            http::write(stream, req, ec);
            boost::beast::flat_buffer buffer;
            http::response_parser<http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            // Asynchronous so that the stream's time limit applies.
            http::async_read(stream, buffer, parser, [&](boost::beast::error_code e, std::size_t) { ec = e; });
            io.run();
            if (ec) {
                out.body = "no answer: " + ec.message();
                return out;
            }
            auto res = parser.release();
            out.status = res.result_int();
            out.body = res.body();
            if (auto it = res.find(http::field::set_cookie); it != res.end()) {
                std::string c(it->value());
                out.cookie = c.substr(0, c.find(';'));
            }
        } catch (const std::exception& e) {
            out.status = 0;
            out.body = std::string("no answer: ") + e.what();
        }
        return out;
    }

    // "name=value" of the session cookie once signed in, for a request the test writes itself.
    const std::string& cookie() const { return cookie_; }

    // The parsed answer of a GET, or nothing when there was no 200 with JSON.
    std::optional<Json> get_json(const std::string& target) const {
        ApiReply r = call(boost::beast::http::verb::get, target);
        if (r.status != 200) return std::nullopt;
        auto parsed = parse_json_guarded(r.body);
        if (auto* json = std::get_if<Json>(&parsed)) return std::move(*json);
        return std::nullopt;
    }

private:
    unsigned short port_;
    std::string cookie_;
};

}  // namespace vorn::program_test
