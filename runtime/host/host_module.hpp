// Plug-in points of the runtime modules. Each module keeps its `__host` functions
// (define_<module>) and its message handlers (dispatch_<module>) in one <module>_host.cpp: core,
// buffers and crypto here in runtime/host; the modules with sockets, sessions or processes in a
// folder of their own: runtime/fetch, runtime/tcp, runtime/udp, runtime/streams (ws), runtime/tls,
// runtime/ssh, runtime/coap and runtime/process.
//
// How a module works:
// - Arguments: every host function gets a `const HostArgs& args` (runtime/engine/host_args.hpp)
//   and reads it strictly: args.text(0), args.u32(1), args.bytes(2), args.optional_text(3),
//   args.text_pairs(2) for a header list, args.object(0).text("host"). Failures: throw_error /
//   throw_type_error / throw_range_error, or HostError with a Node-style code. Return a JsValue
//   (undefined, number, string, Bytes becomes a Uint8Array, JsValue::Array, JsValue::Fields).
// - A new object: `std::uint32_t id = state->take_id();` when the call makes it. Its task is a
//   HostObject whose abort() ends it and whose finished() tells whether it ended by itself; the
//   socket modules build theirs on HostTask or CommandedTask (runtime/host/task/host_task.hpp)
//   and keep them in their SocketTable (runtime/host/task/socket_table.hpp):
//   state->udp.add(id, commands, task), state->udp.send(id, command), state->udp.close(id).
// - The driver thread's io_context: state->io (single-threaded; never block on it; blocking work
//   goes to a thread and posts back).
// - Results back to the driver thread: the task posts through post_as<UdpMsg>(state->sender, id),
//   which sends UdpMsg{id, event}. A send to an ended thread returns false and drops the
//   message; that thread's teardown aborts the task.
// - On arrival the event loop calls your dispatch_<module>(state, vorn, msg) on the driver
//   thread: drop unknown ids, remove the id on a final event, then
//   vorn.deliver("udpEvent", "dgram", {JsValue(id), JsValue("message"), ...}) calls
//   __vorn.udpEvent(...) and reports a throw as an Error with where "dgram".
//   The __vorn methods: fetchHead/fetchChunk ("fetch"), udpEvent ("dgram"), wsEvent ("websocket"),
//   tlsEvent ("tls"), execDone ("child_process"), sshEvent ("ssh2"), coapEvent ("node-coap-client").
// - Never call into JavaScript or the EventSink from a host function while iterating a map; use
//   state->report_error(where, message) for an instance Error.
// - Teardown aborts the TCP transport and every object left in the maps and tables (timers, udp,
//   ws, tls, ssh, coap sessions, exec, fetches), so a task must not outlive the driver thread's
//   io_context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/engine/host_args.hpp"
#include "runtime/engine/js_value.hpp"
#include "runtime/host/host_msg.hpp"
#include "runtime/host/host_state.hpp"

namespace vorn {

// Calls into the prelude's `__vorn` object on the driver thread.
class VornCalls {
public:
    virtual ~VornCalls() = default;
    // Calls __vorn[method](args...); a throw becomes an Error event with the `where` label and
    // the exception text. Returns false when the call failed.
    virtual bool deliver(const std::string& method, const std::string& where, std::vector<JsValue> args) = 0;
};

using HostStatePtr = std::shared_ptr<HostState>;

// `__host` functions, one module each, installed in this order (the order of the host table).
void define_core(HostTable& table, const HostStatePtr& state);     // log ... timerCancel
void define_fetch(HostTable& table, const HostStatePtr& state);    // fetch, fetchPull, fetchCancel
void define_tcp(HostTable& table, const HostStatePtr& state);      // tcpConnected, tcpSend, tcpClose
void define_crypto(HostTable& table, const HostStatePtr& state);   // digest, aes, randomBytes
void define_buffers(HostTable& table, const HostStatePtr& state);  // decode, encode
void define_udp(HostTable& table, const HostStatePtr& state);      // udpOpen ... udpClose
void define_ws(HostTable& table, const HostStatePtr& state);       // wsOpen ... wsTerminate
void define_tls(HostTable& table, const HostStatePtr& state);      // tlsOpen ... tlsDestroy
void define_ssh(HostTable& table, const HostStatePtr& state);      // sshOpen ... sshDestroy
void define_coap(HostTable& table, const HostStatePtr& state);     // coapRequest, coapCancel, coapReset
void define_process(HostTable& table, const HostStatePtr& state);  // execFile, execKill

// The whole `__host` table, calling the define_ functions above in order.
HostTable build_host_table(const HostStatePtr& state);

// Made once per driver thread before the boot: the verifying TLS configuration and the HTTP client
// of fetch, kept in state.fetch_client. A failure text fails the start.
std::optional<std::string> setup_fetch_client(HostState& state);

// Message handlers, on the driver thread, one per module message.
void dispatch_fetch_head(HostState& state, VornCalls& vorn, FetchHeadMsg& msg);
void dispatch_fetch_chunk(HostState& state, VornCalls& vorn, FetchChunkMsg& msg);
void dispatch_udp(HostState& state, VornCalls& vorn, UdpMsg& msg);
void dispatch_ws(HostState& state, VornCalls& vorn, WsMsg& msg);
void dispatch_tls(HostState& state, VornCalls& vorn, TlsMsg& msg);
void dispatch_exec(HostState& state, VornCalls& vorn, ExecMsg& msg);
void dispatch_ssh(HostState& state, VornCalls& vorn, SshMsg& msg);
void dispatch_coap(HostState& state, VornCalls& vorn, CoapMsg& msg);
void dispatch_coap_session_failed(HostState& state, VornCalls& vorn, CoapSessionFailedMsg& msg);

// A stub host function for a module that isn't built yet: throws "{name} is not available yet".
HostFunction not_available_yet(const std::string& name);

}  // namespace vorn
