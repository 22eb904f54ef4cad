"use strict";
// Somfy myLink shade gateways: JSON-RPC calls and replies, one object per LF line. Every call
// carries the gateway's system id as "auth"; a call that hears nothing in 5 s counts as answered
// with nothing.

const TERMINATOR = "\n";
const LF = 0x0a;
const MAX_PENDING = 1024 * 1024; // a device that never sends its line end can't grow us
const REPLY_WAIT_MS = 5000;

function create(ctx) {
  const settings = ctx.config.settings || {};
  const auth = settings.systemId === undefined || settings.systemId === null ? "" : settings.systemId;
  let callCounter = 0;
  // The reads since the last line end, kept as they came and joined once, when the line's end arrives.
  let pending = [];
  let pendingBytes = 0;
  let overlong = false; // the line being read passed MAX_PENDING: it is dropped up to its end
  // Call id -> { resolve, timer } while the call waits for its reply.
  const waiting = new Map();

  // ---- calls

  function call(method, params) {
    callCounter += 1;
    const id = callCounter;
    const message = { id, method, params: Object.assign({ auth }, params) };
    return new Promise((resolve) => {
      const timer = ctx.clock.after(REPLY_WAIT_MS, () => settle(id, undefined));
      waiting.set(id, { resolve, timer });
      ctx.connection.send(JSON.stringify(message) + TERMINATOR);
    });
  }

  function settle(id, value) {
    const entry = waiting.get(id);
    if (!entry) return; // already answered, timed out or forgotten at a disconnect
    waiting.delete(id);
    entry.timer.cancel();
    entry.resolve(value);
  }

  function forgetWaitingCalls() {
    for (const id of Array.from(waiting.keys())) settle(id, undefined);
  }

  function move(command) {
    return call("myLink.move", { targetID: settings.targetId, command });
  }

  // ---- replies

  function handleLine(line) {
    let reply;
    try {
      reply = JSON.parse(line);
    } catch (e) {
      return;
    }
    if (!reply || typeof reply !== "object" || reply.id === undefined) return;
    settle(reply.id, reply.result !== undefined ? reply.result : reply);
  }

  function publishTargets(result) {
    if (!result || !Array.isArray(result.targetIDs)) return;
    const names = Array.isArray(result.targetNames) ? result.targetNames : [];
    const targets = result.targetIDs.map((id, i) => ({ id, name: names[i] }));
    ctx.setState("discovery.targets", JSON.stringify(targets));
  }

  // ---- actions

  ctx.onAction("up", () => move("up"));
  ctx.onAction("down", () => move("down"));
  ctx.onAction("stop", () => move("stop"));
  ctx.onAction("discoverTargets", () => call("myLink.status.info", {}).then(publishTargets));

  // ---- lifecycle

  return {
    onConnect() {
      pending = [];
      pendingBytes = 0;
      overlong = false;
    },
    onDisconnect() {
      forgetWaitingCalls();
    },
    onData(chunk) {
      let start = 0;
      let end;
      while ((end = chunk.indexOf(LF, start)) >= 0) {
        pending.push(chunk.subarray(start, end));
        const line = Buffer.concat(pending).toString("utf8").trim();
        pending = [];
        pendingBytes = 0;
        start = end + 1;
        if (overlong) overlong = false;
        else if (line) handleLine(line);
      }
      if (start < chunk.length) {
        pending.push(chunk.subarray(start));
        pendingBytes += chunk.length - start;
      }
      if (pendingBytes > MAX_PENDING) {
        if (!overlong) ctx.log(`Dropped a line longer than ${MAX_PENDING} bytes`);
        pending = [];
        pendingBytes = 0;
        overlong = true;
      }
    },
  };
}

module.exports = { create };
