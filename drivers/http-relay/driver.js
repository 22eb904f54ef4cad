"use strict";
// A relay board with a plain HTTP interface: GET /relay/<n> answers {"ison": ...} for relay n, and
// GET /relay/<n>?turn=on|off|toggle switches it. Relay 0 is polled; other relays are read after
// their own actions. Only changes are reported, with the relay index as the state's instance key.

const DEFAULT_PORT = 80;
const DEFAULT_POLL_MS = 5000;
const MIN_POLL_MS = 1000; // a shorter poll only keeps the device busy answering
const POLLED_RELAY = 0;
// A board that takes the connection and then says nothing must not hold a request for ever.
const REQUEST_TIME_LIMIT_MS = 10000;
// A relay's status is a few dozen bytes: a longer reply is refused rather than held in memory.
const MAX_REPLY_BYTES = 64 * 1024;

// ---- parameters and settings

// The relay index goes into the path: only a whole number from 0 up is sent.
function relayParam(params) {
  const value = params.relay;
  if (value === undefined || value === null || value === "") return 0;
  const relay = typeof value === "number" || typeof value === "string" ? Number(value) : NaN;
  if (!Number.isInteger(relay) || relay < 0) throw new Error("relay must be a whole number from 0");
  return relay;
}

function pollInterval(settings) {
  const ms = Number(settings.pollIntervalMs);
  return Number.isFinite(ms) && ms > 0 ? Math.max(MIN_POLL_MS, ms) : DEFAULT_POLL_MS;
}

function describe(error) {
  return error && error.cause ? `${error.message}: ${error.cause.message}` : String((error && error.message) || error);
}

// ---- replies

async function readReply(res) {
  if (!res.body) return "";
  const reader = res.body.getReader();
  const parts = [];
  let size = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return Buffer.concat(parts).toString("utf8");
    size += value.length;
    if (size > MAX_REPLY_BYTES) {
      reader.cancel();
      throw new Error(`reply longer than ${MAX_REPLY_BYTES} bytes`);
    }
    parts.push(value);
  }
}

function parseRelayStatus(text) {
  let status;
  try {
    status = JSON.parse(text);
  } catch (e) {
    throw new Error("reply is not JSON");
  }
  if (status === null || typeof status !== "object" || !("ison" in status)) throw new Error('reply has no "ison"');
  return status;
}

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const base = `http://${connection.host}:${connection.port || DEFAULT_PORT}`;
  let pollTimer = null;
  let pollInFlight = false; // a tick that finds the last read still waiting is skipped, not stacked
  const lastOn = new Map(); // relay index -> "ison" as last seen
  const readsStarted = new Map(); // relay index -> reads started
  const newestApplied = new Map(); // relay index -> the newest read whose answer was applied

  // ---- requests

  async function get(path) {
    if (!connection.host) throw new Error("no host set");
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const res = await fetch(base + path, { signal: controller.signal });
      if (!res.ok) {
        if (res.body) res.body.cancel();
        throw new Error(`HTTP ${res.status}`);
      }
      return await readReply(res);
    } finally {
      limit.cancel();
    }
  }

  // ---- status: "ison" is kept as the board sends it

  async function readRelay(relay) {
    const started = (readsStarted.get(relay) || 0) + 1;
    readsStarted.set(relay, started);
    try {
      const status = parseRelayStatus(await get(`/relay/${relay}`));
      // A read that started earlier but answered later carries the older status.
      if (started < (newestApplied.get(relay) || 0)) return;
      newestApplied.set(relay, started);
      if (lastOn.has(relay) && lastOn.get(relay) === status.ison) return;
      lastOn.set(relay, status.ison);
      ctx.setState("relay.on", status.ison, String(relay));
      ctx.emitEvent("stateChanged", { relay, on: status.ison });
    } catch (e) {
      ctx.log("status poll failed:", describe(e));
    }
  }

  function tick() {
    if (pollInFlight) return;
    pollInFlight = true;
    readRelay(POLLED_RELAY).finally(() => {
      pollInFlight = false;
    });
  }

  // ---- actions: a failed control request fails the action; the relay is read after each

  async function setRelay(params, turn) {
    const relay = relayParam(params);
    await get(`/relay/${relay}?turn=${turn}`);
    await readRelay(relay);
  }

  ctx.onAction("turnOn", (params) => setRelay(params, "on"));
  ctx.onAction("turnOff", (params) => setRelay(params, "off"));
  ctx.onAction("toggle", (params) => setRelay(params, "toggle"));

  // ---- lifecycle

  return {
    onConnect() {
      if (!connection.host) {
        ctx.log("No host set: add the relay board's address to the connection");
        return;
      }
      ctx.log("Polling", base);
      tick();
      pollTimer = ctx.clock.every(pollInterval(settings), tick);
    },
    onDisconnect() {
      if (pollTimer) pollTimer.cancel();
      pollTimer = null;
    },
  };
}

module.exports = { create };
