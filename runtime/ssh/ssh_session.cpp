/*
 * Runs one SSH client connection as a state machine: asio resolves and connects, then libssh takes
 * the socket and step() drives its non-blocking calls. When libssh needs the network, arm() waits
 * for readiness on a duplicate descriptor and leads back to step(). Driver commands wait in a
 * queue that is worked off only while the session is open, and results leave as events through
 * emit(). Channel output is counted as it is posted and discounted by handled(), so a slow driver
 * holds back the server. fail() and finish_with_close() post the Close and then release
 * everything, while on_abort() releases without posting.
 */
#include "runtime/ssh/ssh_session.hpp"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <variant>
#include <vector>

#include "runtime/host/encoding.hpp"
#include "runtime/net_errors.hpp"
#include "runtime/ssh/ssh_known_hosts.hpp"

namespace vorn {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kTimedOut = "Timed out while waiting for handshake";
constexpr const char* kAuthFailed = "All configured authentication methods failed";
constexpr const char* kHostDenied = "Host denied (verification failed)";

// Algorithm preferences, strongest first; names this libssh doesn't know are skipped by it.
constexpr const char* kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
// The first name here that the server also supports wins, so ssh-rsa is used only with a server
// that has none of the others.
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs = "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
constexpr std::uint64_t kRekeyBytes = 1ull << 30;
constexpr std::uint32_t kRekeyMillis = 3600 * 1000;
// Output posted to the driver and not yet handled by it, per channel. Past this the channel is
// not read: libssh stops reopening its receive window, and the server stops sending until the
// driver catches up.
constexpr std::size_t kMaxUnhandledBytes = 8u << 20;
// Bounds one SshData event. As the cap is tested before each read, a channel's backlog can pass
// 8,388,608 bytes by at most one chunk less a byte, reaching 8,454,143.
constexpr std::size_t kReadChunkBytes = 65536;

struct ExecCommand {
    std::uint32_t channel;
    std::string command;
};
// Takes its turn in the queue: exec commands ahead of it are started first, and whatever is queued
// behind it is dropped.
struct EndCommand {};
using SshCommand = std::variant<ExecCommand, EndCommand>;

}  // namespace

// Listed names pass unchanged, so "TERM" stays TERM, while "WINCH" becomes Custom("WINCH").
std::string ssh_signal_name(const std::string& name) {
    for (const char* known : {"ABRT", "ALRM", "FPE", "HUP", "ILL", "INT", "KILL", "PIPE", "QUIT", "SEGV", "TERM", "USR1"})
        if (name == known) return name;
    return "Custom(\"" + name + "\")";
}

// Driven by libssh's readiness rather than a coroutine: its commands wait in its own queue until a
// step can take them.
class SshSession final : public HostTask<SshSession, SshEvent> {
public:
    SshSession(asio::io_context& io, SshConfig config, SshPost post)
        : HostTask(io.get_executor(), std::move(post)), config_(std::move(config)), resolver_(io), socket_(io),
          waiter_(io), deadline_(io) {}

    // After a failure or an abort this finds null handles and empty containers, so the second
    // release does nothing harmful.
    ~SshSession() { release(); }

    // The session must already be owned by a shared_ptr, because the handlers keep it alive
    // through shared_from_this(). That is why this is not part of the constructor.
    void start() {
        using namespace std::chrono;
        // A readyTimeout past the clock's range means no deadline.
        auto room = duration_cast<milliseconds>(steady_clock::time_point::max() - steady_clock::now());
        if (config_.ready_timeout < room) {
            // expires_after adds the timeout to the present time, and without the test above that
            // sum could overflow.
            deadline_.expires_after(config_.ready_timeout);
            deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
                // A cancelled timer arrives with an error code. The state test covers a timer that
                // had already expired when open() cancelled it.
                if (!ec && self->state_ != State::Open) self->fail(kTimedOut);
            });
        }
        resolver_.async_resolve(config_.host, std::to_string(config_.port),
                                [self = shared_from_this()](boost::system::error_code ec, tcp::resolver::results_type r) {
                                    self->on_resolve(ec, std::move(r));
                                });
    }

    // Accepted in any state before the end. Commands that arrive before sign-in stay queued until
    // open() runs the first open step.
    void exec(std::uint32_t channel, std::string command) {
        if (state_ == State::Ended) return;
        commands_.push_back(ExecCommand{channel, std::move(command)});
        kick();
    }
    void end() {
        if (state_ == State::Ended) return;
        commands_.push_back(EndCommand{});
        kick();
    }
    // Counts only while the session waits for it, so a second answer, or one that comes after the
    // deadline, changes nothing.
    void host_verdict(bool accepted) {
        if (state_ != State::AwaitVerdict) return;
        if (!accepted) return fail(kHostDenied);
        begin_authentication();
    }

    // An unknown number is normal here: the channel may have posted its exit and been erased while
    // the driver was still working through its output.
    void handled(std::uint32_t number, std::size_t bytes) {
        auto it = channels_.find(number);
        if (it == channels_.end()) return;
        Channel& c = *it->second;
        bool was_full = backlog_full(c);
        // The count is unsigned, so the subtraction is clamped to stop at zero instead of
        // wrapping.
        c.unhandled -= std::min(bytes, c.unhandled);
        // Only the drop below the cap needs a step: from 8,400,000 unhandled bytes, handling
        // 65,536 leaves 8,334,464, under 8,388,608. The held output may sit inside libssh with
        // nothing new on the socket, so readiness alone might not resume reading.
        if (was_full && !backlog_full(c)) kick();
    }

private:
    void on_abort() override {
        // Set before the release, so handlers already queued find Ended and do not touch the freed
        // libssh handles.
        state_ = State::Ended;
        release();
    }

    // Connecting covers both name lookup and TCP connect. AwaitVerdict is entered only when the
    // driver verifies the host; otherwise Handshake leads straight to Authenticating. Nothing
    // leaves Ended.
    enum class State { Connecting, Handshake, AwaitVerdict, Authenticating, Open, Ended };

    // One started command: its channel and what the server said of its end.
    struct Channel {
        SshSession* owner = nullptr;
        std::uint32_t number = 0;
        ssh_channel handle = nullptr;
        // Code and signal stay empty until the server reports them, and the exit event carries
        // them as they are, so both can be empty when the connection is lost.
        std::optional<std::uint32_t> code;
        std::optional<std::string> signal;
        bool closed = false;
        std::size_t unhandled = 0;  // bytes posted that the driver has not handled yet
        // libssh keeps a pointer to this struct, and its userdata points to the Channel, so a
        // Channel must not move while its handle lives. Holding it by unique_ptr lets ownership
        // pass into the map without changing its address.
        ssh_channel_callbacks_struct callbacks{};
    };

    // ---- connecting

    void on_resolve(boost::system::error_code ec, tcp::resolver::results_type results) {
        // Cancelling the resolver cannot recall a handler that is already queued, so an ended
        // session is caught here.
        if (state_ == State::Ended) return;
        if (ec) return fail(connect_error(ec));
        asio::async_connect(socket_, results, [self = shared_from_this()](boost::system::error_code ec, const tcp::endpoint&) {
            self->on_connect(ec);
        });
    }

    void on_connect(boost::system::error_code ec) {
        if (state_ == State::Ended) return;
        if (ec) return fail(connect_error(ec));
        // asio watches a duplicate of the socket for readiness only. Out of file descriptors, this
        // session fails; the socket still belongs to asio and closes with it.
        int watched = ::dup(socket_.native_handle());
        if (watched < 0) return fail(std::string("Cannot watch the SSH socket: ") + std::strerror(errno));
        waiter_.assign(watched, ec);
        // A failed assign leaves the duplicate with this function, so it has to be closed by hand.
        if (ec) {
            ::close(watched);
            return fail("Cannot watch the SSH socket: " + ec.message());
        }
        session_ = ssh_new();
        if (!session_) return fail("Cannot create the SSH session");
        configure();
        // libssh owns the socket from here.
        int fd = socket_.release(ec);
        if (ec) return fail("Cannot hand the socket to libssh: " + ec.message());
        ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
        // Without this, ssh_connect would block the thread instead of returning SSH_AGAIN.
        ssh_set_blocking(session_, 0);
        state_ = State::Handshake;
        step();
    }

    std::string connect_error(const boost::system::error_code& ec) const {
        // Names the configured host, not the address tried; with the default settings the text
        // ends in "localhost:22".
        return std::string("connect ") + net_error_code(ec) + " " + config_.host + ":" + std::to_string(config_.port);
    }

    void configure() {
        int no = 0;
        int quiet = SSH_LOG_NOLOG;
        ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);  // never the machine's ssh_config
        ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &quiet);
        ssh_options_set(session_, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange);
        ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, kHostKeys);
        ssh_options_set(session_, SSH_OPTIONS_CIPHERS_C_S, kCiphers);
        ssh_options_set(session_, SSH_OPTIONS_CIPHERS_S_C, kCiphers);
        ssh_options_set(session_, SSH_OPTIONS_HMAC_C_S, kMacs);
        ssh_options_set(session_, SSH_OPTIONS_HMAC_S_C, kMacs);
        // If libssh refuses the list with zlib in it, that direction falls back to no compression.
        for (auto option : {SSH_OPTIONS_COMPRESSION_C_S, SSH_OPTIONS_COMPRESSION_S_C})
            if (ssh_options_set(session_, option, "none,zlib,zlib@openssh.com") != 0) ssh_options_set(session_, option, "none");
        std::uint64_t rekey_bytes = kRekeyBytes;
        std::uint32_t rekey_time = kRekeyMillis;
        ssh_options_set(session_, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
        ssh_options_set(session_, SSH_OPTIONS_REKEY_TIME, &rekey_time);
    }

    // ---- the one step function: every readiness and every new command comes here

    void step() {
        switch (state_) {
            case State::Handshake: return step_handshake();
            case State::Authenticating: return step_authentication();
            case State::Open: return step_open();
            default: return;
        }
    }

    void step_handshake() {
        // Called again after each SSH_AGAIN, it continues the handshake where it stopped.
        int rc = ssh_connect(session_);
        if (rc == SSH_AGAIN) return arm();
        if (rc != SSH_OK) return fail(ssh_get_error(session_));
        check_host_key();
    }

    void check_host_key() {
        ssh_key key = nullptr;
        if (ssh_get_server_publickey(session_, &key) != SSH_OK) return fail(ssh_get_error(session_));
        std::string type = ssh_key_type_to_char(ssh_key_type(key));
        char* base64 = nullptr;
        ssh_pki_export_pubkey_base64(key, &base64);
        std::string blob64 = base64 ? base64 : "";
        ssh_string_free_char(base64);
        std::string fingerprint;
        unsigned char* hash = nullptr;
        std::size_t hash_len = 0;
        // A failed hash only leaves the fingerprint empty; the comparison itself uses the key type
        // and blob.
        if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) == 0) {
            char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
            if (text) fingerprint = text;
            ssh_string_free_char(text);
            ssh_clean_pubkey_hash(&hash);
        }
        // Everything needed has been copied by now, so none of the returns below has to free the
        // key.
        ssh_key_free(key);
        // The key blob from its base64 form (what libssh exports publicly).
        auto blob = encoding::base64_to_bytes(blob64);
        std::string raw(blob.begin(), blob.end());

        if (config_.driver_verifies_host) {
            std::string offered = raw;
            // The hash name comes from the configuration and an unknown one ends the session. With
            // "sha256" the verifier gets 32 bytes written as 64 hex digits.
            if (config_.host_hash) {
                const EVP_MD* md = EVP_get_digestbyname(config_.host_hash->c_str());
                if (!md) return fail("Unknown hostHash: " + *config_.host_hash);
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int size = 0;
                EVP_Digest(raw.data(), raw.size(), digest, &size, md, nullptr);
                offered = encoding::encode_hex(std::span<const std::uint8_t>(digest, size));
            }
            // Set before the event goes out, so that an immediate answer is already accepted.
            // Nothing watches the socket in this state: only host_verdict(), the deadline or an
            // abort moves the session on.
            state_ = State::AwaitVerdict;
            emit(SshEvent{SshHostKey{std::move(offered), config_.host_hash.has_value()}});
            return;
        }
        auto verdict = check_known_host(config_.host, config_.port, type, blob64, fingerprint);
        if (!verdict.trusted) return fail(verdict.error);
        begin_authentication();
    }

    // Reached once the host key is accepted. A private key takes precedence over a password, and
    // one that cannot be parsed ends the session before any sign-in is attempted.
    void begin_authentication() {
        if (config_.private_key) {
            struct Asked {
                bool passphrase = false;
            } asked;
            // libssh asks for a passphrase only when the key needs one and none was passed.
            // Recording the call and refusing it makes the import fail, and tells a missing
            // passphrase from a wrong one. It captures nothing so that it converts to a C
            // callback; the flag travels through the data pointer.
            auto ask = [](const char*, char*, std::size_t, int, int, void* data) -> int {
                static_cast<Asked*>(data)->passphrase = true;
                return -1;
            };
            const char* passphrase = config_.passphrase ? config_.passphrase->c_str() : nullptr;
            if (ssh_pki_import_privkey_base64(config_.private_key->c_str(), passphrase, ask, &asked, &key_) != SSH_OK) {
                key_ = nullptr;
                std::string why = asked.passphrase ? "Encrypted private key detected, but no passphrase given"
                                  : passphrase    ? "Bad passphrase or unsupported key format"
                                                  : "Unsupported key format";
                return fail("Cannot parse privateKey: " + why);
            }
        }
        state_ = State::Authenticating;
        step();
    }

    void step_authentication() {
        const char* user = config_.username.c_str();
        // One method is used for the whole sign-in: with a key loaded, a refusal does not fall
        // back to the password. Repeated calls after SSH_AUTH_AGAIN continue the same request.
        int rc = key_ ? ssh_userauth_publickey(session_, user, key_)
                      : ssh_userauth_password(session_, user, config_.password ? config_.password->c_str() : "");
        if (rc == SSH_AUTH_AGAIN) return arm();
        if (rc == SSH_AUTH_SUCCESS) return open();
        // libssh's own text is reported only while the connection still stands; a server that
        // hangs up during sign-in counts as a refusal.
        if (rc == SSH_AUTH_ERROR && session_alive()) return fail(ssh_get_error(session_));
        fail(kAuthFailed);  // refused, or the server hung up instead of answering
    }

    void open() {
        state_ = State::Open;
        // The deadline spans everything up to this point, including the wait for the driver's host
        // verdict.
        deadline_.cancel();
        event_ = ssh_event_new();
        if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK) return fail("Cannot watch the SSH session");
        emit(SshEvent{SshReady{}});
        // Runs at once instead of waiting for readiness, so commands queued before sign-in start
        // now. The ready event has already gone out ahead of their results.
        step_open();
    }

    // ---- open: packets to channel callbacks, then the queued commands

    void step_open() {
        // A zero timeout takes in what has arrived without waiting. The channel callbacks fire in
        // here and only set fields, which drain_channels() then acts on.
        ssh_event_dopoll(event_, 0);
        drain_channels();
        if (!session_alive()) return lost();
        ssh_blocking_flush(session_, 0);
        run_commands();
        // A queued end may have closed the session inside run_commands(), leaving nothing to
        // watch.
        if (state_ == State::Open) arm();
    }

    // Starts commands strictly one after another. The front command stays queued while its channel
    // opens, and starting_ with channel_opening_ remember the progress, so the next step resumes
    // there instead of creating a second channel.
    void run_commands() {
        while (state_ == State::Open && !commands_.empty()) {
            if (std::holds_alternative<EndCommand>(commands_.front())) {
                commands_.clear();
                ssh_disconnect(session_);
                return finish_with_close();
            }
            auto& exec = std::get<ExecCommand>(commands_.front());
            if (!starting_) {
                starting_ = std::make_unique<Channel>();
                starting_->owner = this;
                starting_->number = exec.channel;
                starting_->handle = ssh_channel_new(session_);
                if (!starting_->handle) {
                    exec_failed(exec.channel, ssh_get_error(session_));
                    continue;
                }
                channel_opening_ = true;
            }
            if (channel_opening_) {
                int rc = ssh_channel_open_session(starting_->handle);
                if (rc == SSH_AGAIN) return;  // the server's confirmation is still to come
                if (rc != SSH_OK) {
                    exec_failed(exec.channel, ssh_get_error(session_));
                    continue;
                }
                channel_opening_ = false;
                // Done before the exec request, so the callbacks are in place before the server
                // can report an exit.
                watch(*starting_);
            }
            // The request counts as taken once sent; the server's answer is not awaited.
            int rc = ssh_channel_request_exec(starting_->handle, exec.command.c_str());
            if (rc != SSH_OK && rc != SSH_AGAIN) {
                exec_failed(exec.channel, ssh_get_error(session_));
                continue;
            }
            // Posted while the channel is still outside channels_, so the start comes before any
            // of its output or its exit.
            emit(SshEvent{SshExecStarted{exec.channel, std::nullopt}});
            std::uint32_t number = starting_->number;
            channels_[number] = std::move(starting_);
            commands_.pop_front();
        }
    }

    // Fails one command and keeps the session: removing it from the queue lets the loop go on to
    // the next. The number comes by value because pop_front() destroys the command it was read
    // from.
    void exec_failed(std::uint32_t number, std::string error) {
        if (starting_ && starting_->handle) ssh_channel_free(starting_->handle);
        starting_.reset();
        channel_opening_ = false;
        commands_.pop_front();
        if (error.empty()) error = "Channel send error";
        emit(SshEvent{SshExecStarted{number, std::move(error)}});
    }

    void watch(Channel& channel) {
        auto& cb = channel.callbacks;
        // Records the struct's size, by which libssh tells which callbacks it contains.
        ssh_callbacks_init(&cb);
        cb.userdata = &channel;
        cb.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* user) {
            static_cast<Channel*>(user)->code = static_cast<std::uint32_t>(status);
        };
        cb.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* signal, int, const char*,
                                             const char*, void* user) {
            static_cast<Channel*>(user)->signal = ssh_signal_name(signal ? signal : "");
        };
        // The rest happens in drain_channels(), outside libssh's own packet handling.
        cb.channel_close_function = [](ssh_session, ssh_channel, void* user) { static_cast<Channel*>(user)->closed = true; };
        ssh_set_channel_callbacks(channel.handle, &cb);
    }

    static bool backlog_full(const Channel& c) { return c.unhandled >= kMaxUnhandledBytes; }

    // Posts what libssh holds of a channel's output (reading also reopens libssh's receive window)
    // until nothing is left or, when capped, the driver's backlog is full. The bytes posted.
    std::size_t read_output(Channel& c, bool capped = true) {
        // One buffer per thread is enough, because each chunk is copied into its event before the
        // next read.
        static thread_local std::array<char, kReadChunkBytes> buffer;
        std::size_t posted = 0;
        for (int is_stderr : {0, 1}) {
            while (!(capped && backlog_full(c))) {
                int n = ssh_channel_read_nonblocking(c.handle, buffer.data(), buffer.size(), is_stderr);
                // Zero, end of stream and errors all just end this stream's turn; whether the
                // channel or connection is gone is decided by the callers.
                if (n <= 0) break;
                auto size = static_cast<std::size_t>(n);
                c.unhandled += size;
                posted += size;
                emit(SshEvent{SshData{c.number, std::string(buffer.data(), size), is_stderr != 0}});
            }
        }
        return posted;
    }

    // Posts what each channel has buffered, then the exit of each channel the server closed.
    void drain_channels() {
        for (auto it = channels_.begin(); it != channels_.end();) {
            Channel& c = *it->second;
            read_output(c);
            // A channel still open on both counts stays in the map; only its buffered output was
            // posted.
            if (!c.closed && ssh_channel_is_open(c.handle)) {
                ++it;
                continue;
            }
            // Reading stderr can take in the last stdout packets together with the close: read
            // both again until nothing is left, so no output is lost behind the exit.
            while (!backlog_full(c) && read_output(c) > 0) {
            }
            // The channel remains in the map with its exit unsent. Once handled() brings the count
            // below the cap, its kick leads back here.
            if (backlog_full(c)) {  // the rest, and the exit, once the driver catches up
                ++it;
                continue;
            }
            emit(SshEvent{SshExit{c.number, c.code, c.signal}});
            // Freed before the erase, since the callbacks libssh points to live inside the Channel
            // being erased.
            ssh_channel_free(c.handle);
            it = channels_.erase(it);
        }
    }

    // The connection went away after "ready": every running command ends, then the client. What
    // libssh still holds is bounded by its receive window, so it is all posted.
    void lost() {
        for (auto& [number, channel] : channels_) {
            while (read_output(*channel, false) > 0) {
            }
            emit(SshEvent{SshExit{number, channel->code, channel->signal}});
        }
        finish_with_close();
    }

    // ---- readiness

    bool session_alive() const {
        return session_ && ssh_is_connected(session_) && !(ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR));
    }

    void arm() {
        // A callback or command can end the session before this runs, and a closed waiter has no
        // descriptor to watch.
        if (state_ == State::Ended || !waiter_.is_open()) return;
        // libssh reads one buffer per call and asio's epoll is edge-triggered: bytes already
        // waiting in the socket would never wake us, so take them now.
        bool want_write = ssh_get_poll_flags(session_) & SSH_WRITE_PENDING;
        pollfd ready{waiter_.native_handle(), static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
        if (::poll(&ready, 1, 0) > 0 && ready.revents != 0) {
            // Posted rather than called, so a steady stream of data neither nests steps nor keeps
            // other handlers from running.
            asio::post(executor(), [self = shared_from_this()] { self->step(); });
            return;
        }
        // The flags keep at most one wait pending per direction, however many steps commands set
        // off in between.
        if (!read_armed_) {
            read_armed_ = true;
            waiter_.async_wait(asio::posix::descriptor_base::wait_read,
                               [self = shared_from_this()](boost::system::error_code ec) {
                                   // Cleared before the step, so that the arm() at its end can
                                   // start a new wait.
                                   self->read_armed_ = false;
                                   if (!ec) self->step();
                               });
        }
        // Waited for only when libssh has unsent data: a socket is usually writable, so an
        // unconditional wait would wake the session over and over.
        if (!write_armed_ && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING)) {
            write_armed_ = true;
            waiter_.async_wait(asio::posix::descriptor_base::wait_write,
                               [self = shared_from_this()](boost::system::error_code ec) {
                                   self->write_armed_ = false;
                                   if (!ec) self->step();
                               });
        }
    }

    // A new command: run a step soon, outside the host function that queued it.
    void kick() {
        // Before Open the queue waits for open(), which works it off itself; after the end it has
        // been cleared.
        if (state_ != State::Open) return;
        asio::post(executor(), [self = shared_from_this()] { self->step(); });
    }

    // ---- endings

    void fail(const std::string& message) {
        // The first ending wins, so a session reports one error at most, with its Close right
        // behind it.
        if (state_ == State::Ended) return;
        state_ = State::Ended;
        mark_finished();
        emit(SshEvent{SshError{message}});
        emit(SshEvent{SshClose{}});
        release();
    }

    // The ending without an error event, used for a requested end and for a connection lost after
    // sign-in.
    void finish_with_close() {
        if (state_ == State::Ended) return;
        state_ = State::Ended;
        mark_finished();
        emit(SshEvent{SshClose{}});
        release();
    }

    // Frees everything libssh holds; safe to call more than once.
    void release() {
        boost::system::error_code ignored;
        deadline_.cancel();
        resolver_.cancel();
        socket_.close(ignored);
        waiter_.close(ignored);
        commands_.clear();
        // Channels go before the session: ssh_free also frees the channels it still holds, and
        // their handles would dangle afterwards.
        for (auto& [number, channel] : channels_) ssh_channel_free(channel->handle);
        channels_.clear();
        // A channel still being opened is not in channels_ yet, so it needs its own release.
        if (starting_ && starting_->handle) ssh_channel_free(starting_->handle);
        starting_.reset();
        if (event_) {
            // The event refers to the session, so the two are separated before either is freed.
            if (session_) ssh_event_remove_session(event_, session_);
            ssh_event_free(event_);
            event_ = nullptr;
        }
        if (key_) ssh_key_free(key_);
        key_ = nullptr;
        if (session_) ssh_free(session_);  // closes the socket libssh owns
        session_ = nullptr;
    }

    SshConfig config_;
    tcp::resolver resolver_;
    tcp::socket socket_;
    // Owns the duplicate descriptor and is used only to wait and poll; the bytes themselves go
    // through libssh's descriptor.
    asio::posix::stream_descriptor waiter_;
    asio::steady_timer deadline_;
    State state_ = State::Connecting;
    ssh_session session_ = nullptr;
    ssh_event event_ = nullptr;
    ssh_key key_ = nullptr;
    bool read_armed_ = false;
    bool write_armed_ = false;
    std::deque<SshCommand> commands_;
    // The front command's channel until its exec request is sent; then it moves into channels_.
    std::unique_ptr<Channel> starting_;
    bool channel_opening_ = false;
    // Keyed by the number the driver passed to exec(), not by SSH's own channel number.
    std::map<std::uint32_t, std::unique_ptr<Channel>> channels_;
};

SshClient::SshClient(asio::io_context& io, SshConfig config, SshPost post)
    : session_(std::make_shared<SshSession>(io, std::move(config), std::move(post))) {
    session_->start();
}
// Dropping the pointer alone would not end the session, because pending handlers hold their own
// shared references to it.
SshClient::~SshClient() { session_->abort(); }
void SshClient::exec(std::uint32_t channel, std::string command) { session_->exec(channel, std::move(command)); }
void SshClient::end() { session_->end(); }
void SshClient::host_verdict(bool accepted) { session_->host_verdict(accepted); }
void SshClient::abort() { session_->abort(); }
void SshClient::handled(std::uint32_t channel, std::size_t bytes) { session_->handled(channel, bytes); }
bool SshClient::finished() const { return session_->finished(); }

}  // namespace vorn
