/*
 * Boots one driver inside its own JavaScript engine, then turns each host message into a call on
 * the prelude's `__vorn` object. setup makes the engine and the host state, runs boot and then the
 * promise jobs the boot left behind; after that handle takes one message at a time through
 * dispatch, the jobs and the activity counters. Whatever may run driver code happens between
 * mark_driver_busy and the zeroing of busy_since. Reports to the sink about interruptions and
 * rejections wait until that mark is gone. Script failures become error reports through deliver
 * instead of C++ exceptions.
 */
#include "runtime/host/driver_host.hpp"

#include "common/port.hpp"
#include "runtime/host/prelude.hpp"
#include "runtime/host/watchdog_ticker.hpp"

namespace vorn {

namespace {

// Merges the call operators of several lambdas into one visitor, so std::visit picks the handler
// by message type. dispatch gives it no catch-all, so a new HostMsg alternative without a handler
// fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// JavaScript truthiness: false, 0, NaN, the empty string, undefined and null are false, every
// other kind is true.
bool truthy(const JsValue& value) {
    switch (value.kind()) {
    case JsValue::Kind::Boolean: return value.as_bool();
    // NaN is the one number unequal to itself, so the second test turns it into false.
    case JsValue::Kind::Number: return value.as_number() != 0 && value.as_number() == value.as_number();
    case JsValue::Kind::String: return !value.as_string().empty();
    case JsValue::Kind::Undefined:
    case JsValue::Kind::Null: return false;
    default: return true;
    }
}

}  // namespace

// Never fails: an entry that is absent or of the wrong type is passed over and the default stays.
// A host without a usable port, or the reverse, leaves target empty, which surfaces only when a
// ConnectMsg arrives.
ConnectionSettings read_connection_settings(const Json& config) {
    ConnectionSettings settings;
    const Json* connection = nullptr;
    if (config.is_object()) {
        auto it = config.find("connection");
        if (it != config.end() && it->is_object()) connection = &*it;
    }
    if (!connection) return settings;
    if (auto it = connection->find("transport"); it != connection->end() && it->is_string())
        settings.transport = it->get<std::string>();
    std::optional<std::string> host;
    if (auto it = connection->find("host"); it != connection->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        host = it->get<std::string>();
    std::optional<std::uint16_t> port;
    // The raw JSON value goes to parse_port whatever its type, unlike host, which must be a
    // non-empty string.
    if (auto it = connection->find("port"); it != connection->end()) port = parse_port(*it);
    if (host && port) settings.target = ConnectionTarget{*host, *port};
    return settings;
}

std::variant<std::unique_ptr<DriverHost>, std::string> DriverHost::setup(DriverThreadArgs& args,
                                                                         boost::asio::io_context& io) {
    std::unique_ptr<DriverHost> host(new DriverHost);
    host->watchdog_ = args.watchdog;
    std::string error;
    // The interrupt callback holds its own shared_ptr, so the watchdog lives as long as the engine
    // can call it.
    auto watchdog = args.watchdog;
    host->engine_ = Engine::create(
        EngineLimits{}, [watchdog] { return check_driver_interrupt(*watchdog); }, args.line, &error);
    if (!host->engine_) return error;
    watch_driver(args.watchdog, args.line);
    host->connection_ = read_connection_settings(args.config);
    host->state_ = std::make_shared<HostState>(io, HostSender(args.channel), args.sink, args.state);
    if (auto failure = setup_fetch_client(*host->state_)) return *failure;

    std::string config_text = args.config.dump();
    auto& wd = *args.watchdog;
    // The driver's top-level code and init run inside boot, so the busy mark must already be set
    // for a long run there to be noticed.
    mark_driver_busy(wd);
    auto failure = host->boot(config_text, args.manifest_id, args.source, args.source_path);
    wd.busy_since.exchange(0);
    if (failure) {
        // A failed start gives one text only, so rejections left by the boot are discarded. An
        // interruption takes precedence over the failure text, since the failure is then just its
        // consequence.
        host->engine_->drop_unhandled_rejections();
        if (wd.interrupted.exchange(false)) return interrupted_text();
        return *failure;
    }
    // Second busy stretch: promise jobs queued during the boot run here. Their failures are
    // reported as errors and no longer fail the start.
    mark_driver_busy(wd);
    host->run_pending_jobs();
    auto rejections = host->engine_->take_unhandled_rejections();  // may run driver code: still busy
    host->state_->driver_state->live_timers = host->state_->timers.size();
    wd.busy_since.exchange(0);
    host->engine_->keep_started_functions();
    host->report_interrupted();
    host->report_unhandled_rejections(rejections);
    return host;
}

DriverHost::~DriverHost() = default;

// Runs host table, prelude, driver source and init in that order, each relying on the one before.
// Failures of the first two get a prefix, while those of the driver's own code are passed on bare.
std::optional<std::string> DriverHost::boot(const std::string& config_text, const std::string& manifest_id,
                                            const std::string& source, const std::string& source_path) {
    if (auto failure = engine_->install_host_object("__host", build_host_table(state_)))
        return "host setup: " + *failure;
    JsResult prelude = engine_->evaluate_shared(prelude_source, "eval_script", true);
    if (!prelude.ok()) return "prelude: " + prelude.failure->text;
    // Evaluating this text only makes the function, without running the driver's body. The newline
    // before the closing brace keeps a line comment at the end of the source from swallowing it.
    std::string wrapped = "(function (module, exports, require) {\n" + source + "\n})";
    JsResult factory = engine_->evaluate_shared(wrapped, source_path, false, true);
    if (!factory.ok()) return factory.failure->text;
    JsResult init = engine_->call_vorn("init", {config_text, connection_.transport, manifest_id}, false, true);
    if (!init.ok()) {
        const JsFailure& f = *init.failure;
        // A thrown Error with a message gives just that message; anything else thrown, such as a
        // plain string, gives the full failure text.
        if (f.error_instance && f.message) return *f.message;
        return f.text;
    }
    return std::nullopt;
}

// The message's kind is noted before dispatch, so the result for Stop holds even when its handler
// throws.
bool DriverHost::handle(HostMsg msg) {
    bool stop = std::holds_alternative<StopMsg>(msg);
    bool timer = std::holds_alternative<FireTimerMsg>(msg);
    auto* data = std::get_if<TcpDataMsg>(&msg);
    // Read now because dispatch moves the bytes out of the message, after which the size is no
    // longer known.
    std::size_t data_bytes = data ? data->bytes.size() : 0;
    auto& wd = *watchdog_;
    mark_driver_busy(wd);
    try {
        dispatch(msg);
        run_pending_jobs();
    } catch (const std::exception& error) {
        state_->report_error("runtime", error.what());
    }
    // Reading a reason may run driver code (a "message" getter): still busy, so it can be stopped.
    auto rejections = engine_->take_unhandled_rejections();
    // Counted once the message and its promise jobs are done (see driver_activity); the timers
    // first, so whoever sees a count move also sees the timers as they are after that message.
    DriverState& activity = *state_->driver_state;
    activity.live_timers = state_->timers.size();
    if (timer) ++activity.timers_fired;
    // data_bytes is 0 for every message but TcpDataMsg, so the sum needs no condition.
    activity.bytes_received += data_bytes;
    wd.busy_since.exchange(0);
    report_interrupted();
    report_unhandled_rejections(rejections);
    return stop;
}

void DriverHost::dispatch(HostMsg& msg) {
    HostState& state = *state_;
    std::visit(
        Overloaded{
            [&](ConnectMsg&) {
                // Any transport but "tcp" is opened by the driver's own code; the native
                // connection below serves "tcp" alone.
                if (connection_.transport != "tcp") return call_method("connect");
                if (!connection_.target)
                    return state.report_error("connection", "Connection requires both host and port");
                tcp_task_ = start_tcp_transport(state.io, connection_.target->host, connection_.target->port,
                                                state.sender, state.tcp_write_slot, state.tcp_stop);
            },
            [&](StopMsg&) {
                // The task is moved out first, so the later teardown finds none to abort. With
                // transport "tcp" but no task started, neither tcpClose nor disconnect is called.
                if (tcp_task_) {
                    auto task = std::move(tcp_task_);
                    task->abort();
                    if (state.tcp_write_slot->take()) call_method("tcpClose");
                } else if (connection_.transport != "tcp") {
                    call_method("disconnect");
                }
                // Jobs run before the timers are cancelled, so a timer started by a promise
                // continuation of the close or disconnect is cancelled too.
                run_pending_jobs();
                call_method("cancelAllTimers");
            },
            [&](CallMsg& call) {
                // Each outcome ends in the single send below: a throw gives its text, a truthy
                // result gives ok, and a falsy result without a throw is answered as an unknown
                // action.
                JsResult result = engine_->call_vorn("action", {call.action, call.params.dump()}, true);
                ActionReply reply;
                if (!result.ok()) {
                    reply.error = result.failure->text;
                    reply.stopped = watchdog_->stop_requested.load() != 0;  // cut short by a stop
                } else if (truthy(result.value)) {
                    reply.ok = true;
                } else {
                    reply.error = "Unknown action: " + call.action;
                }
                call.reply.send(std::move(reply));
            },
            [&](FireTimerMsg& fire) {
                auto it = state.timers.find(fire.id);
                if (it == state.timers.end()) return;  // cancelled while the message waited
                // A finished timer leaves the map before the script runs, because fireTimer may
                // itself add or cancel timers and make the iterator stale. A repeating timer stays
                // for its next round.
                if (it->second->finished()) state.timers.erase(it);
                call_method("fireTimer", {fire.id});
            },
            [&](FetchHeadMsg& m) { dispatch_fetch_head(state, *this, m); },
            [&](FetchChunkMsg& m) { dispatch_fetch_chunk(state, *this, m); },
            [&](TcpOpenMsg&) {
                // Byte counts belong to one connection. They are zeroed before tcpOpen so that
                // bytes counted during that call are kept, and connections_opened moves only once
                // the call is over.
                state.driver_state->bytes_received = 0;
                state.driver_state->bytes_sent = 0;
                call_method("tcpOpen");
                ++state.driver_state->connections_opened;
            },
            [&](TcpDataMsg& m) { deliver("tcpData", "onData", {JsValue(std::move(m.bytes))}); },
            [&](TcpCloseMsg&) { call_method("tcpClose"); },
            [&](TcpErrorMsg& m) { call_method("tcpError", {m.message}); },
            [&](UdpMsg& m) { dispatch_udp(state, *this, m); },
            [&](WsMsg& m) { dispatch_ws(state, *this, m); },
            [&](TlsMsg& m) { dispatch_tls(state, *this, m); },
            [&](ExecMsg& m) { dispatch_exec(state, *this, m); },
            [&](SshMsg& m) { dispatch_ssh(state, *this, m); },
            [&](CoapMsg& m) { dispatch_coap(state, *this, m); },
            [&](CoapSessionFailedMsg& m) { dispatch_coap_session_failed(state, *this, m); },
        },
        msg);
}

// A script failure ends here as an error report and false, so callers need no handling of their
// own.
bool DriverHost::deliver(const std::string& method, const std::string& where, std::vector<JsValue> args) {
    JsResult result = engine_->call_vorn(method, args);
    if (result.ok()) return true;
    state_->report_error(where, result.failure->text);
    return false;
}

void DriverHost::call_method(const std::string& method, std::vector<JsValue> args) {
    deliver(method, method, std::move(args));
}

// Runs until the queue is empty, including jobs queued by other jobs; a failing job does not hold
// up the rest. Call it only while marked busy, since a chain of jobs that keeps renewing itself
// ends only by interruption.
void DriverHost::run_pending_jobs() {
    while (auto result = engine_->run_one_job()) {
        if (result->ok()) continue;
        const JsFailure& f = *result->failure;
        state_->report_error("job", f.error_instance ? f.text : "exception in job");
    }
}

// The exchange clears the flag as it reads it, so one interruption is reported once and does not
// carry over to the next message.
void DriverHost::report_interrupted() {
    if (watchdog_->interrupted.exchange(false)) state_->report_error("runtime", interrupted_text());
}

void DriverHost::report_unhandled_rejections(const std::vector<std::string>& reasons) {
    for (auto& reason : reasons) state_->report_error("unhandledRejection", reason);
}

void DriverHost::report_escaped(const std::string& what) noexcept {
    watchdog_->busy_since.exchange(0);
    try {
        state_->report_error("runtime", "internal error: " + what);
    } catch (...) {
        // the sink itself failed: nothing more can be told
    }
}

// May run twice, once in the Stop handler and again after the event loop. The exchange leaves
// tcp_task_ null, so the transport is aborted only the first time, while abort_all runs on both
// calls.
void DriverHost::teardown() {
    if (tcp_task_) std::exchange(tcp_task_, nullptr)->abort();
    state_->abort_all();
}

}  // namespace vorn
