"use strict";
// A hub of light and climate zones with a plain HTTP interface. GET /zones answers an object from
// zone id to {"on", "level", "target"}; GET /light?zone=<z>&turn=on|off, /light?zone=<z>&level=<0..100>
// and /climate?zone=<z>&target=<t> control one zone. The hub is polled and only changes are
// reported, with the zone id as the states' instance key.

const DEFAULT_PORT = 80;
const DEFAULT_POLL_MS = 3000;
const MIN_POLL_MS = 1000; // a shorter poll only keeps the device busy answering
const ZONE_FIELDS = [
  ["on", "light.on"],
  ["level", "light.level"],
  ["target", "climate.target"],
];
// A hub that takes the connection and then says nothing must not hold a request for ever.
const REQUEST_TIME_LIMIT_MS = 10000;
// Room for a few thousand zones; a longer reply is refused rather than held in memory.
const MAX_REPLY_BYTES = 256 * 1024;

// ---- parameters and settings

function zoneParam(params) {
  const zone = params.zone;
  if (zone === undefined || zone === null || zone === "") throw new Error("zone is required");
  return String(zone);
}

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

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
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

function parseZones(text) {
  let zones;
  try {
    zones = JSON.parse(text);
  } catch (e) {
    throw new Error("reply is not JSON");
  }
  if (!isObject(zones)) throw new Error("reply is not a JSON object");
  return zones;
}

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const base = `http://${connection.host}:${connection.port || DEFAULT_PORT}`;
  let pollTimer = null;
  let pollInFlight = false; // a tick that finds the last read still waiting is skipped, not stacked
  let readsStarted = 0;
  let newestApplied = 0;
  let lastZones = {};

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

  function apply(zones) {
    for (const zone of Object.keys(zones)) {
      const now = zones[zone];
      if (!isObject(now)) continue;
      const before = isObject(lastZones[zone]) ? lastZones[zone] : {};
      let changed = false;
      for (const [field, stateId] of ZONE_FIELDS) {
        if (now[field] === undefined || now[field] === before[field]) continue;
        ctx.setState(stateId, now[field], zone);
        changed = true;
      }
      if (changed) ctx.emitEvent("stateChanged", { zone, field: "status", value: now });
    }
    lastZones = zones;
  }

  async function readStatus() {
    const started = ++readsStarted;
    try {
      const zones = parseZones(await get("/zones"));
      // A read that started earlier but answered later carries the older status.
      if (started < newestApplied) return;
      newestApplied = started;
      apply(zones);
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

  async function control(path) {
    await get(path);
    await readStatus();
  }

  function zoneQuery(params) {
    return "zone=" + encodeURIComponent(zoneParam(params));
  }

  ctx.onAction("lightOn", (params) => control(`/light?${zoneQuery(params)}&turn=on`));
  ctx.onAction("lightOff", (params) => control(`/light?${zoneQuery(params)}&turn=off`));
  ctx.onAction("lightSetLevel", (params) =>
    control(`/light?${zoneQuery(params)}&level=${clampLevel(numberParam(params, "level", 100))}`),
  );
  ctx.onAction("climateSetTarget", (params) =>
    control(`/climate?${zoneQuery(params)}&target=${Math.round(numberParam(params, "target", 70))}`),
  );

  // ---- lifecycle

  return {
    onConnect() {
      if (!connection.host) {
        ctx.log("No host set: add the hub's address to the connection");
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
