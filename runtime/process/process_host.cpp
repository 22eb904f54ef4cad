// The `__host` functions of child processes (execFile, execKill) and the delivery of a process's
// one result into the prelude's `__vorn.execDone`.
#include <cmath>
#include <limits>

#include "common/json_parse.hpp"
#include "runtime/host/host_module.hpp"
#include "runtime/process/exec_file.hpp"

namespace vorn {

namespace {

// One entry of the child-process map: the system pid and the hold on the running process.
class ExecObject final : public HostObject {
public:
    // Made by execFile for a started process only; a refused start never gets an entry.
    ExecObject(std::uint32_t pid, ExecHandle handle) : pid_(pid), handle_(std::move(handle)) {}
    // Ends a process that still runs and suppresses its result, so dispatch_exec is not reached
    // for this id.
    void abort() override { handle_.abort(); }
    // A pid of 0 answers false without asking the handle. An accepted kill leaves the map entry in
    // place; it goes when the result arrives in dispatch_exec.
    bool kill(const std::string& signal) { return pid_ != 0 && handle_.kill(signal); }

private:
    std::uint32_t pid_;
    ExecHandle handle_;
};

// Whole milliseconds or bytes: the fraction dropped, negative and NaN as 0, beyond u64 its largest.
std::uint64_t whole_u64(double value) {
    // The negated test also catches NaN, which compares false with everything. As a time-out, 0
    // means none, and 0.5 ends up there too through the truncation below.
    if (!(value > 0)) return 0;
    // The constant is 2^64, the first double past the range; converting it or anything larger to
    // u64 would be undefined.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::trunc(value));
}

// Lenient by design: arguments that don't parse run the program with none.
std::vector<std::string> parse_args(const std::string& text) {
    std::vector<std::string> out;
    auto parsed = parse_json_guarded(text);
    auto* json = std::get_if<Json>(&parsed);
    if (!json || !json->is_array()) return out;
    for (auto& item : *json) {
        // One item that isn't a string drops the whole list: ["-n", 5, "x"] gives no arguments,
        // not "-n" and "x" in shifted places.
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Expects an array of [name, value] pairs, such as [["A","1"],["B","2"]]. One malformed pair drops
// them all, and the program runs with the inherited environment alone. A repeated name is kept
// here; program_environment lets the later value win.
std::vector<std::pair<std::string, std::string>> parse_env(const std::optional<std::string>& text) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!text) return out;
    auto parsed = parse_json_guarded(*text);
    auto* json = std::get_if<Json>(&parsed);
    if (!json || !json->is_array()) return out;
    for (auto& pair : *json) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return {};
        out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return out;
}

JsValue bytes_value(const std::string& text) { return JsValue(Bytes(text.begin(), text.end())); }

}  // namespace

void define_process(HostTable& table, const HostStatePtr& state) {
    table.add("execFile", [state](const HostArgs& args) -> JsValue {
        ExecRequest request;
        request.file = args.text(0);
        request.args = parse_args(args.text(1));
        request.cwd = args.optional_text(2);
        request.env = parse_env(args.optional_text(3));
        request.timeout_ms = whole_u64(args.number(4));
        request.max_buffer = whole_u64(args.number(5));

        // Taken before the start because the callback needs it: a refused start posts its result
        // before run_exec_file returns.
        std::uint32_t id = state->take_id();
        HostSender sender = state->sender;
        auto started = run_exec_file(state->io, request,
                                     [sender, id](ExecResult result) { sender.send(ExecMsg{id, std::move(result)}); });
        std::uint32_t pid = 0;
        if (started) {
            pid = started->pid;
            // The map keeps the process alive: dropping this entry while it runs ends it without a
            // result.
            state->exec[id] = std::make_shared<ExecObject>(pid, std::move(started->handle));
        }
        // A refused start returns pid 0 with a valid id, under which its spawnError result is
        // delivered.
        return JsValue(JsValue::Array{JsValue(id), JsValue(pid)});
    });
    table.add("execKill", [state](const HostArgs& args) -> JsValue {
        std::uint32_t id = args.u32(0);
        std::string signal = args.text(1);
        if (!is_known_signal(signal)) return JsValue(false);
        auto it = state->exec.find(id);
        if (it == state->exec.end()) return JsValue(false);
        // The cast relies on entries of exec being ExecObject, as execFile stores them; another
        // HostObject type there would make it undefined.
        return JsValue(static_cast<ExecObject&>(*it->second).kill(signal));
    });
}

void dispatch_exec(HostState& state, VornCalls& vorn, ExecMsg& msg) {
    // Erased before the delivery, so an execKill made from the driver's callback finds nothing and
    // returns false.
    state.exec.erase(msg.id);  // the process has ended; a refused one was never in the map
    ExecResult& r = msg.result;
    JsValue::Fields fields;
    if (r.spawn_error) {
        fields.emplace_back("spawnError", JsValue(*r.spawn_error));
        fields.emplace_back("errno", JsValue(r.spawn_errno.value_or(0)));
    }
    fields.emplace_back("code", r.code ? JsValue(*r.code) : JsValue::undefined());
    // Undefined whatever r.signal holds; a killed process shows as code 1.
    fields.emplace_back("signal", JsValue::undefined());
    fields.emplace_back("timedOut", JsValue(r.timed_out));
    fields.emplace_back("maxBuffer", r.max_buffer ? JsValue(*r.max_buffer) : JsValue::undefined());
    // Outputs go over as bytes, since a program may write something that isn't valid text.
    fields.emplace_back("stdout", bytes_value(r.stdout_bytes));
    fields.emplace_back("stderr", bytes_value(r.stderr_bytes));
    vorn.deliver("execDone", "child_process", {JsValue(msg.id), JsValue(std::move(fields))});
}

}  // namespace vorn
