"use strict";
// QSC Q-SYS Core: the QRC protocol, JSON-RPC 2.0 with every message ended by a zero byte both ways.

const MESSAGE_END = 0;
// The zero byte goes out as bytes: a text holding it is cut short on its way to the socket.
const TERMINATOR = Buffer.from([MESSAGE_END]);
const MAX_PENDING = 1024 * 1024; // a device that never sends its message end can't grow us
// The Core drops a client that stays silent for about a minute.
const KEEP_ALIVE_MS = 45000;

// ---- action parameters: a missing one, one that is not a number where a number is needed, or a
// line break (which would end the command early and start another) is refused before anything is
// sent, with an error that names the parameter.

function isAbsent(value) {
  return value === undefined || value === null || value === "";
}

function textParam(params, key, fallback) {
  const value = params[key];
  if (isAbsent(value)) {
    if (fallback === undefined) throw new Error(`${key} is required`);
    return fallback;
  }
  if (typeof value !== "string" && typeof value !== "number") throw new Error(`${key} must be text`);
  const text = String(value);
  if (/[\r\n]/.test(text)) throw new Error(`${key} must not contain a line break`);
  return text;
}

function numberParam(params, key, fallback) {
  const value = params[key];
  if (isAbsent(value)) {
    if (fallback === undefined) throw new Error(`${key} is required`);
    return fallback;
  }
  const number = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error(`${key} must be a number`);
  return number;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  let requestCounter = 0;
  // The reads since the last message end, kept as they came and joined once, when the message's end arrives.
  let pending = [];
  let pendingBytes = 0;
  let overlong = false; // the message being read passed MAX_PENDING: it is dropped up to its end
  let keepAlive = null;
  // Control.Get request id -> control name, until its reply comes.
  const controlReads = new Map();

  // ---- commands

  function call(method, params) {
    requestCounter += 1;
    const message = { jsonrpc: "2.0", id: requestCounter, method, params };
    const bytes = Buffer.concat([Buffer.from(JSON.stringify(message), "utf8"), TERMINATOR]);
    return ctx.connection.send(bytes) ? requestCounter : null;
  }

  function stopKeepAlive() {
    if (keepAlive) keepAlive.cancel();
    keepAlive = null;
  }

  // ---- replies

  function handleMessage(message) {
    if (message.method === "EngineStatus") {
      if (message.params && typeof message.params === "object") ctx.setState("core.state", message.params.State);
      return;
    }
    if (message.id === undefined || !controlReads.has(message.id)) return;
    const name = controlReads.get(message.id);
    controlReads.delete(message.id);
    const first = Array.isArray(message.result) ? message.result[0] : undefined;
    if (first && typeof first === "object") ctx.setState("control.value", first.Value, name);
  }

  function handleText(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch (e) {
      ctx.log("Failed to parse message: " + e.message);
      return;
    }
    if (message && typeof message === "object") handleMessage(message);
  }

  // ---- actions

  ctx.onAction("setControl", (params) => {
    const name = textParam(params, "name");
    const value = numberParam(params, "value");
    call("Control.Set", { Name: name, Value: value });
  });
  ctx.onAction("getControl", (params) => {
    const name = textParam(params, "name");
    const id = call("Control.Get", [name]);
    if (id !== null) controlReads.set(id, name);
  });

  // ---- lifecycle

  return {
    onConnect() {
      pending = [];
      pendingBytes = 0;
      overlong = false;
      if (settings.username) {
        call("Logon", { User: settings.username, Password: settings.password || "" });
      }
      stopKeepAlive();
      keepAlive = ctx.clock.every(KEEP_ALIVE_MS, () => call("NoOp", {}));
    },
    onDisconnect() {
      stopKeepAlive();
      controlReads.clear();
    },
    onData(chunk) {
      let start = 0;
      let end;
      while ((end = chunk.indexOf(MESSAGE_END, start)) >= 0) {
        pending.push(chunk.subarray(start, end));
        const text = Buffer.concat(pending).toString("utf8").trim();
        pending = [];
        pendingBytes = 0;
        start = end + 1;
        if (overlong) overlong = false;
        else if (text) handleText(text);
      }
      if (start < chunk.length) {
        pending.push(chunk.subarray(start));
        pendingBytes += chunk.length - start;
      }
      if (pendingBytes > MAX_PENDING) {
        if (!overlong) ctx.log(`Dropped a message longer than ${MAX_PENDING} bytes`);
        pending = [];
        pendingBytes = 0;
        overlong = true;
      }
    },
  };
}

module.exports = { create };
