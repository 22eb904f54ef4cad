// A push state in a folder of its own: the key and subscriptions files are pointed there through
// VORN_VAPID_FILE and VORN_PUSH_SUBS_FILE, and delivery runs on two worker threads.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "runtime/tls/tls_config_testing.hpp"
#include "server/push/push_state.hpp"
#include "common/store_file.hpp"
#include "tests/fixtures/fetch/tls_peers.hpp"

namespace vorn::test {

namespace fs = std::filesystem;

class PushFolder : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vorn-push-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        key_file = dir / "vapid_keys.json";
        subs_file = dir / "push_subscriptions.json";
        setenv("VORN_VAPID_FILE", key_file.c_str(), 1);
        setenv("VORN_PUSH_SUBS_FILE", subs_file.c_str(), 1);
    }
    void TearDown() override {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
        unsetenv("VORN_VAPID_FILE");
        unsetenv("VORN_PUSH_SUBS_FILE");
        fs::remove_all(dir);
    }

    // init_push that must succeed, with delivery on this fixture's workers.
    std::shared_ptr<PushState> start_push() {
        auto made = init_push();
        if (auto* error = std::get_if<std::string>(&made)) ADD_FAILURE() << *error;
        auto push = std::get<std::shared_ptr<PushState>>(made);
        push->executor = io.get_executor();
        if (threads.empty())
            for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
        return push;
    }

    // The runtime's verifying client configuration, built afresh to trust the test CA too (the
    // process-wide one is built once, maybe before the test PKI existed).
    static void trust_test_ca(PushState& push) {
        setenv("SSL_CERT_FILE", TestPki::get().path("ca.pem").c_str(), 1);
        auto built = tls::build_tls_client_config(true);
        if (auto* error = std::get_if<std::string>(&built)) ADD_FAILURE() << *error;
        else push.tls = std::get<std::shared_ptr<const tls::TlsClientConfig>>(built);
    }

    std::string subs_text() const { return read_file_bytes(subs_file).value_or("<missing>"); }

    fs::path dir, key_file, subs_file;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
};

}  // namespace vorn::test
