// The ssh2 module as drivers use it, against the loopback sshd: a driver signs in, runs commands
// and runs an allowed program, and the results reach its states.
#include <gtest/gtest.h>

#include "runtime/lib/driver_runtime.hpp"
#include "runtime/ssh/ssh_known_hosts.hpp"
#include "tests/fixtures/ssh/sshd_peer.hpp"
#include "tests/runtime/host/driver_support.hpp"

namespace vorn {
namespace {

using namespace vorn::test;

// Each action of this JavaScript driver opens its own ssh2 connection, or starts a local program,
// and publishes what its callbacks saw as a state. The fixture starts the driver with port, user
// and credentials as settings, a test triggers an action with call(), and wait_state() then looks
// for the resulting state in the event log. An action returns before its callbacks have run, so a
// successful call() says nothing about the SSH outcome; only the state does. Settings a test
// leaves out read as undefined in the script, which is how one connect call serves both password
// and key sign-in.
const char* kDriver = R"JS(
const { Client } = require("ssh2");
const { execFile } = require("child_process");
module.exports.create = function (ctx) {
  const s = ctx.config.settings;
  ctx.onAction("run", () => {
    const conn = new Client();
    const seen = [];
    conn.on("ready", () => {
      seen.push("ready");
      conn.exec("echo hello; echo warn >&2; exit 3", (err, stream) => {
        if (err) return ctx.setState("ssh", { err: err.message });
        let out = "", errText = "";
        stream.setEncoding("utf8");
        stream.on("data", (d) => { out += d; });
        stream.stderr.on("data", (d) => { errText += String.fromCharCode(...d); });
        stream.on("exit", (code, signal) => seen.push("exit:" + code + ":" + signal));
        stream.on("close", (code, signal) => {
          seen.push("close:" + code);
          ctx.setState("ssh", { out, err: errText, code, seen });
          conn.end();
        });
      });
    });
    conn.on("error", (e) => ctx.setState("sshError", { message: e.message, level: e.level }));
    conn.on("close", () => ctx.setState("sshClosed", true));
    conn.connect({ host: "127.0.0.1", port: s.port, username: s.user, password: s.password, readyTimeout: s.timeout,
                   privateKey: s.key && Buffer.from(s.key) });
  });
  ctx.onAction("encodings", (p) => {
    const conn = new Client();
    const got = {};
    conn.on("ready", () => {
      let left = p.names.length;
      for (const name of p.names) {
        conn.exec("printf 'h\\000i\\000'", (err, stream) => {
          stream.setEncoding(name);
          let text = "";
          stream.on("data", (d) => { text += typeof d === "string" ? d : "<Buffer>"; });
          stream.on("close", () => {
            got[name] = text;
            if (--left === 0) { ctx.setState("encodings", got); conn.end(); }
          });
        });
      }
    });
    conn.connect({ host: "127.0.0.1", port: s.port, username: s.user, password: s.password });
  });
  ctx.onAction("flood", (p) => {
    const conn = new Client();
    conn.on("ready", () => {
      conn.exec("seq 1 " + p.lines, (err, stream) => {
        let bytes = 0, tail = "";
        stream.on("data", (d) => { bytes += d.length; tail = (tail + d.toString("latin1")).slice(-16); });
        stream.on("close", (code) => { ctx.setState("flood", { bytes, tail, code }); conn.end(); });
      });
    });
    conn.connect({ host: "127.0.0.1", port: s.port, username: s.user, password: s.password });
  });
  ctx.onAction("local", () => {
    execFile("sh", ["-c", "echo local"], (err, stdout) => ctx.setState("local", { err: err && err.message, stdout }));
  });
  ctx.onAction("verify", () => {
    const conn = new Client();
    conn.on("ready", () => { ctx.setState("verified", "ready"); conn.end(); });
    conn.on("error", (e) => ctx.setState("verified", e.message));
    conn.connect({ host: "127.0.0.1", port: s.port, username: s.user, password: s.password,
                   hostHash: "sha256", hostVerifier: (hash, answer) => { ctx.setState("hash", hash); answer(s.accept); } });
  });
  ctx.onAction("misuse", () => {
    const conn = new Client();
    const out = [];
    try { conn.exec("true", () => {}); } catch (e) { out.push(e.name); }
    conn.end();
    conn.destroy();
    conn.connect({ host: "127.0.0.1", port: 1, username: "x" });
    try { conn.connect({}); } catch (e) { out.push(e.message); }
    conn.on("close", () => { out.push("close"); ctx.setState("misuse", out); });
    conn.destroy();
    conn.destroy();
  });
};
)JS";

// Order matters on both sides: the server, the known-hosts path and the allowed programs are in
// place before a test starts its driver, and teardown stops the driver before the server and
// folder go away.
class SshDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp() here, but gtest still runs TearDown(), which therefore has to
        // cope with no driver, no server and an empty folder path.
        if (!SshdPeer::prepare_user()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
        // The process id in the name keeps test processes running at the same time out of each
        // other's folder.
        folder_ = fs::temp_directory_path() / ("vorn-ssh-driver-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        keys_ = std::make_unique<SshKeys>(folder_);
        server_ = std::make_unique<SshdPeer>(folder_, "host_key");
        // Only the path is set; no file is written here, so DriverHostVerifierDecides can tell
        // from its absence that no host key was stored.
        set_ssh_known_hosts_path(folder_ / "known_hosts");
        // The "local" action runs sh through execFile, so sh has to be on the list.
        set_allowed_programs({"sh"});
    }
    void TearDown() override {
        // Empty when the test was skipped or its driver never started.
        if (handle_) stop_driver(std::move(*handle_));
        server_.reset();
        set_allowed_programs({});
        if (!folder_.empty()) fs::remove_all(folder_);
    }

    // The driver makes its SSH connections itself through ssh2, so the runtime's own transport is
    // "none"; the settings reach the script as ctx.config.settings.
    void start(Json settings) {
        Json config{{"connection", {{"transport", "none"}}}, {"settings", std::move(settings)}};
        auto started = start_source(kDriver, log_, config);
        ASSERT_TRUE(std::holds_alternative<DriverHandle>(started)) << std::get<std::string>(started);
        handle_.emplace(std::move(std::get<DriverHandle>(started)));
    }

    // Looks through the log from its beginning, so a state set before this call is found too, and
    // when an id was set several times the oldest match wins. If the wait ends without a match the
    // result is a null Json, which then fails the caller's comparison.
    Json wait_state(const std::string& id) {
        Json value;
        log_.wait([&](const std::vector<DriverEvent>& events) {
            for (auto& e : events)
                if (auto* s = std::get_if<DriverStateEvent>(&e); s && s->id == id) {
                    value = s->value;
                    return true;
                }
            return false;
        });
        return value;
    }

    fs::path folder_;
    std::unique_ptr<SshKeys> keys_;
    std::unique_ptr<SshdPeer> server_;
    EventLog log_;
    // Declared after log_, so it is destroyed before the log its driver was started with.
    std::optional<DriverHandle> handle_;
};

TEST_F(SshDriverTest, CommandOverSshAndALocalProgramReachTheStates) {
    start({{"port", server_->port()}, {"user", kSshUser}, {"password", kSshPassword}});
    ASSERT_TRUE(call(*handle_, "run").ok);
    // Called without waiting for "run", so the SSH command and the local program may be under way
    // together.
    ASSERT_TRUE(call(*handle_, "local").ok);
    Json ssh = wait_state("ssh");
    EXPECT_EQ(ssh["out"], "hello\n") << ssh.dump();
    EXPECT_EQ(ssh["err"], "warn\n");
    EXPECT_EQ(ssh["code"], 3);
    // A normal exit has no signal, so the script's string concatenation yields "undefined" for it.
    // The list also fixes the order: ready, then exit, then close.
    EXPECT_EQ(ssh["seen"], Json::parse(R"(["ready","exit:3:undefined","close:3"])"));
    // The script calls conn.end() only once the command's stream has closed, so this state shows
    // that the connection ended as well.
    EXPECT_EQ(wait_state("sshClosed"), true);
    Json local = wait_state("local");
    EXPECT_EQ(local["stdout"], "local\n") << local.dump();
}

TEST_F(SshDriverTest, SetEncodingGivesTextInEveryEncodingBufferKnows) {
    // The remote printf sends the four bytes 68 00 69 00. Read as UTF-16LE they are "hi"; the
    // one-byte encodings and utf8 keep both NULs, hence the explicit length 4, without which the
    // string would stop after "h".
    const std::pair<const char*, std::string> cases[] = {
        {"utf8", std::string("h\0i\0", 4)},   {"utf16le", "hi"},         {"ucs2", "hi"},
        {"utf-16le", "hi"},                     {"latin1", std::string("h\0i\0", 4)},
        {"binary", std::string("h\0i\0", 4)}, {"ascii", std::string("h\0i\0", 4)},
        {"hex", "68006900"},                    {"base64", "aABpAA=="},    {"base64url", "aABpAA"},
    };
    // The driver runs one command per name, all on one connection, and sets the state when the
    // last stream closes, so a single wait covers every case.
    Json names = Json::array();
    for (auto& [name, text] : cases) names.push_back(name);
    start({{"port", server_->port()}, {"user", kSshUser}, {"password", kSshPassword}});
    ASSERT_TRUE(call(*handle_, "encodings", Json{{"names", names}}).ok);
    Json got = wait_state("encodings");
    for (auto& [name, text] : cases) EXPECT_EQ(got[name], text) << name;
}

// More output than the session lets wait for the driver: reading resumes as the driver handles it.
TEST_F(SshDriverTest, OutputLargerThanTheBacklogArrivesWhole) {
    constexpr int kLines = 2000000;  // about 15 MB
    std::size_t bytes = 0;
    // Each line is its digits plus a newline: 2 bytes for "1", 8 for "2000000", 14888896 in total.
    for (int i = 1; i <= kLines; ++i) bytes += std::to_string(i).size() + 1;
    start({{"port", server_->port()}, {"user", kSshUser}, {"password", kSshPassword}});
    ASSERT_TRUE(call(*handle_, "flood", Json{{"lines", kLines}}).ok);
    Json flood = wait_state("flood");
    EXPECT_EQ(flood["bytes"], bytes);
    // The script keeps the last 16 characters, exactly two lines of seven digits and a newline.
    // The byte count alone would not notice an end that arrived out of order.
    EXPECT_EQ(flood["tail"], "1999999\n2000000\n");
    EXPECT_EQ(flood["code"], 0);
}

// The script copies message and level from the ssh2 error event, the two fields a driver can use
// to tell a refused sign-in from other failures.
TEST_F(SshDriverTest, SignInFailureCarriesTheLevel) {
    start({{"port", server_->port()}, {"user", kSshUser}, {"password", "wrong"}});
    ASSERT_TRUE(call(*handle_, "run").ok);
    Json error = wait_state("sshError");
    EXPECT_EQ(error["message"], "All configured authentication methods failed");
    EXPECT_EQ(error["level"], "client-authentication");
}

TEST_F(SshDriverTest, PrivateKeyAsBufferSignsIn) {
    // The key travels as text in the JSON settings and the script wraps it in a Buffer; no
    // password is set, so the key alone has to sign in.
    start({{"port", server_->port()}, {"user", kSshUser}, {"key", keys_->private_key("client")}});
    ASSERT_TRUE(call(*handle_, "run").ok);
    EXPECT_EQ(wait_state("ssh")["code"], 3);
}

TEST_F(SshDriverTest, DriverHostVerifierDecides) {
    // The script's verifier publishes the hash first and then answers with this accept value.
    start({{"port", server_->port()}, {"user", kSshUser}, {"password", kSshPassword}, {"accept", false}});
    ASSERT_TRUE(call(*handle_, "verify").ok);
    EXPECT_EQ(wait_state("verified"), "Host denied (verification failed)");
    // A SHA-256 digest is 32 bytes, so its hex form has 64 characters.
    EXPECT_EQ(wait_state("hash").get<std::string>().size(), 64u);
    EXPECT_FALSE(fs::exists(folder_ / "known_hosts"));  // the verifier, not the file, decided
}

TEST_F(SshDriverTest, ClientMisuse) {
    start({{"port", server_->port()}, {"user", kSshUser}});
    ASSERT_TRUE(call(*handle_, "misuse").ok);
    // The entries come from exec() before connect(), from a second connect(), and from the close
    // event after destroy(). The end() and destroy() before the first connect() sit outside any
    // try block, so a throw there would keep this state from ever being set.
    EXPECT_EQ(wait_state("misuse"), Json::parse(R"(["TypeError","ssh2: connect() was already called","close"])"));
}

}  // namespace
}  // namespace vorn
