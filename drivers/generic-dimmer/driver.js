"use strict";
// A dimmable light with a plain HTTP interface. GET /light answers {"ison": ..., "level": ...};
// the same path with ?turn=on|off switches it and with ?level=0..100 dims it. The light is polled
// and only what changed is reported.

const DEFAULT_PORT = 80;
const DEFAULT_POLL_MS = 5000;
const MIN_POLL_MS = 1000; // a shorter poll only keeps the device busy answering
// A light that takes the connection and then says nothing must not hold a request for ever.
const REQUEST_TIME_LIMIT_MS = 10000;
// The status is a few dozen bytes: a longer reply is refused rather than held in memory.
const MAX_REPLY_BYTES = 64 * 1024;

// ---- parameters and settings

function numberParam(params, key, fallback) {
  const value = params[key];
  if (value === undefined || value === null || value === "") return fallback;
  const number = typeof value === "number" || typeof value === "string" ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error(`${key} must be a number`);
  return number;
}

function clampLevel(value) {
  return Math.min(100, Math.max(0, Math.round(value)));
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

function parseStatus(text) {
  let status;
  try {
    status = JSON.parse(text);
  } catch (e) {
    throw new Error("reply is not JSON");
  }
  if (status === null || typeof status !== "object" || Array.isArray(status)) throw new Error("reply is not a JSON object");
  return status;
}

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const base = `http://${connection.host}:${connection.port || DEFAULT_PORT}`;
  let pollTimer = null;
  let pollInFlight = false; // a tick that finds the last read still waiting is skipped, not stacked
  let readsStarted = 0;
  let newestApplied = 0;
  const last = { on: undefined, level: undefined };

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

  // ---- status

  function apply(status) {
    let changed = false;
    if (status.ison !== undefined && status.ison !== last.on) {
      last.on = status.ison;
      ctx.setState("light.on", status.ison);
      changed = true;
    }
    if (status.level !== undefined && status.level !== last.level) {
      last.level = status.level;
      ctx.setState("light.level", status.level);
      changed = true;
    }
    if (changed) ctx.emitEvent("stateChanged", { on: last.on, level: last.level });
  }

  async function readStatus() {
    const started = ++readsStarted;
    try {
      const status = parseStatus(await get("/light"));
      // A read that started earlier but answered later carries the older status.
      if (started < newestApplied) return;
      newestApplied = started;
      apply(status);
    } catch (e) {
      ctx.log("status poll failed:", describe(e));
    }
  }

  function tick() {
    if (pollInFlight) return;
    pollInFlight = true;
    readStatus().finally(() => {
      pollInFlight = false;
    });
  }

  // ---- actions: a failed control request fails the action; the status is read after each

  async function control(query) {
    await get("/light?" + query);
    await readStatus();
  }

  ctx.onAction("turnOn", () => control("turn=on"));
  ctx.onAction("turnOff", () => control("turn=off"));
  ctx.onAction("setLevel", (params) => control("level=" + clampLevel(numberParam(params, "level", 100))));

  // ---- lifecycle

  return {
    onConnect() {
      if (!connection.host) {
        ctx.log("No host set: add the light's address to the connection");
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
