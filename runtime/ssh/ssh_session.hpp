// One SSH client session on the driver thread's io_context: TCP connect, key exchange, the host
// key check, sign-in with a password or a private key, then exec channels, each posting its
// output, exit status and signal. libssh runs non-blocking; socket readiness comes from asio, so
// the driver thread never waits on the network.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/host/task/host_task.hpp"
#include "runtime/ssh/ssh_event.hpp"

namespace vorn {

struct SshConfig {
    std::string host = "localhost";
    std::uint16_t port = 22;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> private_key;
    std::optional<std::string> passphrase;
    std::chrono::milliseconds ready_timeout{20000};
    // The driver has its own hostVerifier: the session offers it the key (SshHostKey) and waits for
    // host_verdict() instead of checking the known-hosts file.
    bool driver_verifies_host = false;
    // With a verifier: the digest ("md5", "sha1", "sha256", ...) whose hex form the verifier gets
    // instead of the raw key.
    std::optional<std::string> host_hash;
};

// Delivers an event to the driver thread; called on the io_context's thread.
using SshPost = std::function<void(SshEvent)>;

class SshSession;

// The driver's hold on one session; dropping it aborts the session.
class SshClient final : public HostObject {
public:
    SshClient(boost::asio::io_context& io, SshConfig config, SshPost post);
    ~SshClient() override;
    SshClient(const SshClient&) = delete;
    SshClient& operator=(const SshClient&) = delete;

    // Queued and run one at a time, in order, once the session is ready. Dropped after the end.
    void exec(std::uint32_t channel, std::string command);
    void end();
    // The driver's hostVerifier answered.
    void host_verdict(bool accepted);
    // Ends everything at once; nothing more is posted.
    void abort() override;
    // The driver has handled this many bytes of a channel's output. A channel is not read while
    // too much of its output waits for the driver, so the server's window closes meanwhile.
    void handled(std::uint32_t channel, std::size_t bytes);
    // True once the session has posted its Close.
    bool finished() const override;

private:
    std::shared_ptr<SshSession> session_;
};

// libssh's name for an exit signal as drivers see it: "TERM", or Custom("NAME") for others.
std::string ssh_signal_name(const std::string& name);

}  // namespace vorn
