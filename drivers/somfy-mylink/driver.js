"use strict";
// Somfy myLink shade gateways: JSON-RPC calls and replies, one object per LF line. Every call
// carries the gateway's system id as "auth"; a call that hears nothing in 5 s counts as answered
// with nothing.

const TERMINATOR = "\n";
const LINE_END = Buffer.from(TERMINATOR);
const REPLY_WAIT_MS = 5000;

function create(ctx) {
  const settings = ctx.config.settings || {};
  const auth = settings.systemId === undefined || settings.systemId === null ? "" : settings.systemId;
  let callCounter = 0;
  let pending = Buffer.alloc(0);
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
      pending = Buffer.alloc(0);
    },
    onDisconnect() {
      forgetWaitingCalls();
    },
    onData(chunk) {
      pending = Buffer.concat([pending, chunk]);
      let end;
      while ((end = pending.indexOf(LINE_END)) >= 0) {
        const line = pending.toString("utf8", 0, end).trim();
        pending = pending.subarray(end + LINE_END.length);
        if (line) handleLine(line);
      }
    },
  };
}

module.exports = { create };
