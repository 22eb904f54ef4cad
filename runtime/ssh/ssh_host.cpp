// The `__host` functions of the ssh2 client (sshOpen, sshExec, sshEnd, sshDestroy, and
// sshHostVerdict for a driver's own hostVerifier) and the delivery of their events into the
// prelude's `__vorn.sshEvent`.
#include <cmath>
#include <optional>
#include <utility>

#include "runtime/host/host_module.hpp"
#include "runtime/ssh/ssh_session.hpp"

namespace vorn {

namespace {

// Turns the options object of sshOpen into an SshConfig. Absent credentials stay empty optionals,
// so the session can tell "not given" from an empty string.
SshConfig read_config(const HostArgs& args) {
    HostArgs options = args.object(0);
    SshConfig config;
    config.host = options.optional_text("host").value_or("localhost");
    // A null or undefined port leaves SshConfig's own default in place.
    if (!options.at("port").is_nullish()) config.port = options.port("port");
    config.username = options.optional_text("username").value_or("");
    config.password = options.optional_text("password");
    config.private_key = options.optional_text("privateKey");
    config.passphrase = options.optional_text("passphrase");
    if (auto ms = options.optional_number("readyTimeout")) {
        // Written as a negated test so that NaN is refused along with negative numbers; 0 passes.
        if (!(*ms >= 0)) throw_range_error("sshOpen: options.readyTimeout must be a number of milliseconds from 0");
        // Infinity and huge values become the longest duration instead of reaching the cast, which
        // is undefined outside int64. Below the cap the fraction is dropped: 1500.7 gives 1500 ms.
        config.ready_timeout = *ms >= 9.2e15 ? std::chrono::milliseconds::max()
                                             : std::chrono::milliseconds(static_cast<std::int64_t>(std::trunc(*ms)));
    }
    config.driver_verifies_host = options.optional_boolean("hostVerify").value_or(false);
    config.host_hash = options.optional_text("hostHash");
    return config;
}

}  // namespace

void define_ssh(HostTable& table, const HostStatePtr& state) {
    table.add("sshOpen", [state](const HostArgs& args) -> JsValue {
        SshConfig config = read_config(args);
        // Taken after read_config, so refused options use up no id and create no client.
        std::uint32_t id = state->take_id();
        state->ssh.add(id, std::make_shared<SshClient>(state->io, std::move(config), post_as<SshMsg>(state->sender, id)));
        return JsValue(id);
    });
    table.add("sshExec", [state](const HostArgs& args) -> JsValue {
        std::uint32_t id = args.u32(0);
        std::uint32_t channel = args.u32(1);
        std::string command = args.text(2);
        // The caller picks the channel number, and the events of this command carry it back. An id
        // that is no longer in the table is ignored without an error, as in the calls below.
        if (auto* client = state->ssh.find(id)) client->exec(channel, std::move(command));
        return {};
    });
    table.add("sshEnd", [state](const HostArgs& args) -> JsValue {
        // The client stays in the table, so events that follow still reach the driver, up to its
        // close.
        if (auto* client = state->ssh.find(args.u32(0))) client->end();
        return {};
    });
    table.add("sshDestroy", [state](const HostArgs& args) -> JsValue {
        // Unlike sshEnd, this takes effect at once for the driver: dispatch_ssh drops events still
        // queued for the id.
        state->ssh.close(args.u32(0));
        return {};
    });
    table.add("sshHostVerdict", [state](const HostArgs& args) -> JsValue {
        std::uint32_t id = args.u32(0);
        bool accepted = args.boolean(1);
        // Answers the "hostkey" event; the session doesn't sign in until this arrives.
        if (auto* client = state->ssh.find(id)) client->host_verdict(accepted);
        return {};
    });
}

void dispatch_ssh(HostState& state, VornCalls& vorn, SshMsg& msg) {
    if (!state.ssh.find(msg.id)) return;  // destroyed
    // Forgotten before the delivery, so calls the driver makes from its close handler find no
    // client. The event itself still goes out, as it needs only the id.
    if (msg.event.is_close()) state.ssh.forget(msg.id);

    // The arguments are the client id, the event's kind, then its own fields: exit code 0 on
    // channel 2 of client 4 gives 4, "exit", 2, 0, undefined.
    std::vector<JsValue> args{JsValue(msg.id)};
    std::optional<std::pair<std::uint32_t, std::size_t>> output;  // channel and bytes of a Data event
    auto& event = msg.event.value;
    if (std::holds_alternative<SshReady>(event)) {
        args.emplace_back("ready");
    } else if (auto* error = std::get_if<SshError>(&event)) {
        args.insert(args.end(), {JsValue("error"), JsValue(std::move(error->message))});
    } else if (std::holds_alternative<SshClose>(event)) {
        args.emplace_back("close");
    } else if (auto* exec = std::get_if<SshExecStarted>(&event)) {
        // An undefined last argument means the command started; otherwise it is the error text.
        args.insert(args.end(), {JsValue("exec"), JsValue(exec->channel),
                                 exec->error ? JsValue(std::move(*exec->error)) : JsValue::undefined()});
    } else if (auto* data = std::get_if<SshData>(&event)) {
        // Set for data events only: 4096 bytes on channel 2 are kept as {2, 4096} and reported to
        // the session once delivered.
        output = std::pair{data->channel, data->bytes.size()};
        args.insert(args.end(), {JsValue("data"), JsValue(data->channel),
                                 JsValue(Bytes(data->bytes.begin(), data->bytes.end())), JsValue(data->is_stderr)});
    } else if (auto* exit = std::get_if<SshExit>(&event)) {
        args.insert(args.end(), {JsValue("exit"), JsValue(exit->channel),
                                 exit->code ? JsValue(*exit->code) : JsValue::undefined(),
                                 exit->signal ? JsValue(std::move(*exit->signal)) : JsValue::undefined()});
    } else if (auto* key = std::get_if<SshHostKey>(&event)) {
        // A digest is hex text and goes as a string; the raw key blob is binary and goes as bytes.
        args.insert(args.end(), {JsValue("hostkey"), key->hashed ? JsValue(std::move(key->key))
                                                                 : JsValue(Bytes(key->key.begin(), key->key.end()))});
    }
    // Driver code may run in here and call sshDestroy, so no client pointer may be kept across
    // this call; the lookup below is repeated for that reason.
    vorn.deliver("sshEvent", "ssh2", std::move(args));
    // Handled now: the session may read more of that channel. The driver may have destroyed it.
    if (output)
        if (auto* client = state.ssh.find(msg.id)) client->handled(output->first, output->second);
}

}  // namespace vorn
