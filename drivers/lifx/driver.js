"use strict";
// LIFX lights through the LIFX HTTP API in the cloud, with a personal access token from
// cloud.lifx.com as a Bearer token. GET /lights/all lists every light with its power and
// brightness (0 to 1); PUT /lights/id:<id>/state changes one. Only changes are reported, with the
// light id as the instance key.

const API = "https://api.lifx.com/v1";
const DEFAULT_POLL_MS = 5000;
const MIN_POLL_MS = 1000; // a shorter poll only spends the account's request quota
// The cloud answers in well under a second; one that hangs must not hold the poll for ever.
const REQUEST_TIME_LIMIT_MS = 15000;
// An account's lights list is a few KiB per light: a reply past this is refused, not held.
const MAX_REPLY_BYTES = 1024 * 1024;

// ---- settings and parameters

function pollInterval(settings) {
  const ms = Number(settings.pollIntervalMs);
  return Number.isFinite(ms) && ms > 0 ? Math.max(MIN_POLL_MS, ms) : DEFAULT_POLL_MS;
}

// The level of "setBrightness": 100 when not given, kept within 0-100.
function levelParam(params) {
  const value = params.level;
  if (value === undefined || value === null || value === "") return 100;
  const level = typeof value === "number" || typeof value === "string" ? Number(value) : NaN;
  if (!Number.isFinite(level)) throw new Error("level must be a number");
  return Math.min(100, Math.max(0, level));
}

function lightIdParam(params) {
  const id = params.lightId === undefined || params.lightId === null ? "" : String(params.lightId);
  if (id === "") throw new Error("lightId is not set: run Discover Lights and pick one from there");
  return id;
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
    return undefined;
  }
}

// The reason of a refusal: the API's "error", else the status.
function refusal(status, text) {
  const reply = parseJson(text);
  if (reply && typeof reply === "object" && typeof reply.error === "string" && reply.error !== "") return reply.error;
  return `HTTP ${status}`;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const token = typeof settings.apiToken === "string" ? settings.apiToken : "";
  let pollTimer = null;
  let pollInFlight = false; // a tick that finds the last poll still waiting is skipped, not stacked
  const lastSeen = new Map(); // light id -> "power|brightness" as last reported

  // The token never shows in a log line, even where an error text quotes what was sent.
  function describe(error) {
    let text = String((error && error.message) || error);
    if (error && error.cause && error.cause.message) text += `: ${error.cause.message}`;
    return token === "" ? text : text.split(token).join("***");
  }

  // ---- requests

  async function request(method, path, body) {
    if (token === "") throw new Error("no API token set");
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const res = await fetch(API + path, {
        method,
        headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: controller.signal,
      });
      const text = await readReply(res);
      if (!res.ok) throw new Error(refusal(res.status, text));
      return parseJson(text);
    } finally {
      limit.cancel();
    }
  }

  async function listLights() {
    const lights = await request("GET", "/lights/all");
    if (!Array.isArray(lights)) throw new Error("reply is not a list of lights");
    return lights.filter((light) => light && typeof light === "object" && typeof light.id === "string");
  }

  // ---- status

  async function poll() {
    if (token === "") return;
    let lights;
    try {
      lights = await listLights();
    } catch (e) {
      ctx.log("status poll failed:", describe(e));
      return;
    }
    for (const light of lights) {
      const brightness = typeof light.brightness === "number" ? light.brightness : 0;
      const pair = `${light.power}|${brightness}`;
      if (lastSeen.get(light.id) === pair) continue;
      lastSeen.set(light.id, pair);
      const on = light.power === "on";
      ctx.setState("light.on", on, light.id);
      ctx.setState("light.level", Math.round(brightness * 100), light.id);
      ctx.emitEvent("stateChanged", { lightId: light.id, on });
    }
  }

  function tick() {
    if (pollInFlight) return;
    pollInFlight = true;
    poll().finally(() => {
      pollInFlight = false;
    });
  }

  // ---- actions: a change is followed by a poll

  async function setLightState(params, state) {
    let lightId = "";
    try {
      lightId = lightIdParam(params);
      await request("PUT", `/lights/id:${encodeURIComponent(lightId)}/state`, state(params));
    } catch (e) {
      ctx.log(`setLightState(${lightId}) failed:`, describe(e));
      return;
    }
    await poll();
  }

  ctx.onAction("lightOn", (params) => setLightState(params, () => ({ power: "on" })));
  ctx.onAction("lightOff", (params) => setLightState(params, () => ({ power: "off" })));
  ctx.onAction("setBrightness", (params) =>
    setLightState(params, (p) => {
      const level = levelParam(p);
      return { power: level > 0 ? "on" : "off", brightness: level / 100 };
    }),
  );

  ctx.onAction("discoverLights", async () => {
    try {
      const nodes = (await listLights()).map((light) => ({
        address: light.id,
        name: typeof light.label === "string" && light.label !== "" ? light.label : light.id,
      }));
      ctx.setState("discovery.nodes", JSON.stringify(nodes));
      ctx.emitEvent("nodesDiscovered", { count: nodes.length });
    } catch (e) {
      ctx.log("discoverLights failed:", describe(e));
    }
  });

  // ---- lifecycle

  return {
    onConnect() {
      ctx.log("Polling LIFX Cloud API");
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
