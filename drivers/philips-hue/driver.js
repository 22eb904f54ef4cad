"use strict";
// Philips Hue bridge, local REST interface (API v1). Everything lives under
// /api/<application key>/lights: GET lists the lights with their "state" ({"on", "bri" 0..254}),
// PUT .../<id>/state changes one. The bridge answers a failure with 200 and a list whose first
// entry holds "error". Lights are polled and only changes are reported, per light id.
//
// The application key is the bridge's own pairing: with the Link button pressed, POST /api with
// {"devicetype": "vorn"} answers it. It stands in every address, so it is kept out of every line
// this driver logs.

const DEFAULT_PORT = 80;
const DEFAULT_POLL_MS = 5000;
const MIN_POLL_MS = 1000; // a shorter poll only keeps the device busy answering
const BRI_MAX = 254;
// A bridge that takes the connection and then says nothing must not hold a request for ever.
const REQUEST_TIME_LIMIT_MS = 10000;
// Room for the bridge's 50 lights with all their details; a longer reply is refused.
const MAX_REPLY_BYTES = 512 * 1024;

// ---- parameters and settings

function lightIdParam(params) {
  const id = params.lightId;
  if (id === undefined || id === null || id === "") throw new Error("lightId is required");
  return String(id);
}

function numberParam(params, key, fallback) {
  const value = params[key];
  if (value === undefined || value === null || value === "") return fallback;
  const number = typeof value === "number" || typeof value === "string" ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error(`${key} must be a number`);
  return number;
}

function pollInterval(settings) {
  const ms = Number(settings.pollIntervalMs);
  return Number.isFinite(ms) && ms > 0 ? Math.max(MIN_POLL_MS, ms) : DEFAULT_POLL_MS;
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

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new Error("reply is not JSON");
  }
}

// The bridge's way of saying no: [{"error": {"type", "address", "description"}}, ...].
function bridgeError(reply) {
  if (!Array.isArray(reply) || reply.length === 0 || !isObject(reply[0]) || !("error" in reply[0])) return null;
  const error = reply[0].error;
  return String((isObject(error) && error.description) || "bridge error");
}

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const key = settings.username ? String(settings.username) : "";
  const base = `http://${connection.host}:${connection.port || DEFAULT_PORT}`;
  const lightsPath = `/api/${encodeURIComponent(key)}/lights`;
  let pollTimer = null;
  let pollInFlight = false; // a tick that finds the last read still waiting is skipped, not stacked
  let readsStarted = 0;
  let newestApplied = 0;
  const lastSnapshot = new Map(); // light id -> on ":" bri as last seen

  // Any text that may carry an address (an error of the HTTP client names its URL) loses the key.
  function withoutKey(text) {
    let out = String(text);
    for (const secret of [key, encodeURIComponent(key)]) if (secret) out = out.split(secret).join("(application key)");
    return out;
  }

  function describe(error) {
    const text = error && error.cause ? `${error.message}: ${error.cause.message}` : (error && error.message) || error;
    return withoutKey(text);
  }

  // ---- requests

  async function request(path, init) {
    if (!connection.host) throw new Error("no host set");
    if (!key) throw new Error("no application key set");
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const res = await fetch(base + path, Object.assign({}, init, { signal: controller.signal }));
      if (!res.ok) {
        if (res.body) res.body.cancel();
        throw new Error(`HTTP ${res.status}`);
      }
      return parseJson(await readReply(res));
    } finally {
      limit.cancel();
    }
  }

  // ---- status

  function apply(lights) {
    for (const id of Object.keys(lights)) {
      const light = lights[id];
      if (!isObject(light) || !isObject(light.state)) continue;
      const { on, bri } = light.state;
      const snapshot = `${on}:${bri}`;
      if (lastSnapshot.get(id) === snapshot) continue;
      lastSnapshot.set(id, snapshot);
      ctx.setState("light.on", Boolean(on), id);
      // Plugs and on/off lights have no "bri": their level is left alone.
      if (typeof bri === "number") ctx.setState("light.level", Math.round((bri / BRI_MAX) * 100), id);
      ctx.emitEvent("stateChanged", { lightId: id, on: Boolean(on) });
    }
  }

  async function readStatus() {
    const started = ++readsStarted;
    try {
      const reply = await request(lightsPath);
      const refused = bridgeError(reply);
      if (refused !== null) throw new Error(refused);
      if (!isObject(reply)) throw new Error("reply is not a JSON object");
      // A read that started earlier but answered later carries the older status.
      if (started < newestApplied) return;
      newestApplied = started;
      apply(reply);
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

  // ---- actions

  async function setLightState(params, body) {
    const id = lightIdParam(params);
    try {
      const reply = await request(`${lightsPath}/${encodeURIComponent(id)}/state`, {
        method: "PUT",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body(params)),
      });
      const refused = bridgeError(reply);
      if (refused !== null) {
        ctx.log(`setLightState(${id}) failed:`, withoutKey(refused));
        return;
      }
    } catch (e) {
      ctx.log(`setLightState(${id}) failed:`, describe(e));
      return;
    }
    await readStatus();
  }

  ctx.onAction("lightOn", (params) => setLightState(params, () => ({ on: true })));
  ctx.onAction("lightOff", (params) => setLightState(params, () => ({ on: false })));
  ctx.onAction("setBrightness", (params) => {
    const level = Math.min(100, Math.max(0, numberParam(params, "level", 100)));
    const bri = Math.round((level / 100) * BRI_MAX);
    return setLightState(params, () => ({ on: bri > 0, bri: Math.max(1, bri) }));
  });

  ctx.onAction("discoverLights", async () => {
    try {
      const reply = await request(lightsPath);
      const refused = bridgeError(reply);
      if (refused !== null) throw new Error(refused);
      if (!isObject(reply)) throw new Error("reply is not a JSON object");
      const nodes = Object.keys(reply).map((id) => {
        const light = reply[id];
        const name = isObject(light) && typeof light.name === "string" && light.name ? light.name : `Light ${id}`;
        return { address: id, name };
      });
      ctx.setState("discovery.nodes", JSON.stringify(nodes));
      ctx.emitEvent("nodesDiscovered", { count: nodes.length });
    } catch (e) {
      ctx.log("discoverLights failed:", describe(e));
    }
  });

  // ---- lifecycle

  return {
    onConnect() {
      if (!connection.host) {
        ctx.log("No host set: add the bridge's address to the connection");
        return;
      }
      if (!key) {
        ctx.log("No application key set: press the bridge's Link button, POST {\"devicetype\": \"vorn\"} to /api, and enter the answer's username");
        return;
      }
      ctx.log("Polling", `${base}/api/(application key)/lights`);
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
