"use strict";
// Govee lights through the Govee Developer API in the cloud, with the API key from the Govee Home
// app in the header Govee-API-Key. A light is addressed as "MAC|Model"; GET /devices/state reads
// one light's properties, PUT /devices/control sends one command, GET /devices lists the
// account's lights. Every reply carries "code" 200 when the cloud did what was asked.

const API = "https://developer-api.govee.com/v1";
const DEFAULT_POLL_MS = 10000;
const MIN_POLL_MS = 1000; // a shorter poll only spends the account's request quota
// The cloud answers in well under a second; one that hangs must not hold the poll for ever.
const REQUEST_TIME_LIMIT_MS = 15000;
// A device list is a few hundred bytes per light: a reply past this is refused, not held.
const MAX_REPLY_BYTES = 512 * 1024;

// ---- addresses, settings and parameters

// "MAC|Model", split at the first "|"; null when there is none.
function splitAddress(address) {
  const bar = address.indexOf("|");
  if (bar < 0) return null;
  return { mac: address.slice(0, bar), model: address.slice(bar + 1) };
}

function pollInterval(settings) {
  const ms = Number(settings.pollIntervalMs);
  return Number.isFinite(ms) && ms > 0 ? Math.max(MIN_POLL_MS, ms) : DEFAULT_POLL_MS;
}

// The brightness to send: 100 when not given, rounded and kept within 0-100.
function levelParam(params) {
  const value = params.level;
  if (value === undefined || value === null || value === "") return 100;
  const level = typeof value === "number" || typeof value === "string" ? Number(value) : NaN;
  if (!Number.isFinite(level)) throw new Error("level must be a number");
  return Math.min(100, Math.max(0, Math.round(level)));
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

// The value of one property in the "properties" list of a state reply ([{"powerState": "on"}, ...]).
function property(data, name) {
  const list = data && Array.isArray(data.properties) ? data.properties : [];
  for (const entry of list) if (entry && typeof entry === "object" && name in entry) return entry[name];
  return undefined;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const apiKey = typeof settings.apiKey === "string" ? settings.apiKey : "";
  let pollTimer = null;
  let pollInFlight = false; // a tick that finds the last poll still waiting is skipped, not stacked
  const lastSeen = new Map(); // address -> "on|brightness" as last reported

  function addresses() {
    const names = settings.deviceNames;
    return names && typeof names === "object" && !Array.isArray(names) ? Object.keys(names) : [];
  }

  // The key never shows in a log line, even where an error text quotes what was sent.
  function describe(error) {
    let text = String((error && error.message) || error);
    if (error && error.cause && error.cause.message) text += `: ${error.cause.message}`;
    return apiKey === "" ? text : text.split(apiKey).join("***");
  }

  // ---- requests: a reply counts only with a 2xx status and "code" 200

  async function request(method, path, body) {
    if (apiKey === "") throw new Error("no API key set");
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const res = await fetch(API + path, {
        method,
        headers: { "Govee-API-Key": apiKey, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: controller.signal,
      });
      const reply = parseJson(await readReply(res));
      const message = reply && typeof reply.message === "string" && reply.message !== "" ? reply.message : null;
      if (!res.ok || !reply || reply.code !== 200) throw new Error(message || `HTTP ${res.status}`);
      return reply;
    } finally {
      limit.cancel();
    }
  }

  // ---- status

  async function readDevice(address) {
    try {
      const parts = splitAddress(address);
      if (!parts) throw new Error('not a "MAC|Model" address');
      const query = `device=${encodeURIComponent(parts.mac)}&model=${encodeURIComponent(parts.model)}`;
      const reply = await request("GET", `/devices/state?${query}`);
      const on = property(reply.data, "powerState") === "on";
      const brightness = property(reply.data, "brightness");
      const level = typeof brightness === "number" ? brightness : 0;
      const pair = `${on}|${level}`;
      if (lastSeen.get(address) === pair) return;
      lastSeen.set(address, pair);
      ctx.setState("light.on", on, address);
      ctx.setState("light.level", level, address);
    } catch (e) {
      ctx.log(`status poll (${address}) failed:`, describe(e));
    }
  }

  function tick() {
    if (pollInFlight || apiKey === "") return;
    const all = addresses();
    if (all.length === 0) return;
    pollInFlight = true;
    Promise.all(all.map(readDevice)).finally(() => {
      pollInFlight = false;
    });
  }

  // ---- commands: a successful one is followed by a read of that light

  async function control(params, cmd) {
    const address = params.address === undefined || params.address === null ? "" : String(params.address);
    const parts = splitAddress(address);
    if (!parts) {
      ctx.log(`control: "${address}" isn't a valid "MAC|Model" address - run Discover Devices and pick one from there`);
      return;
    }
    try {
      await request("PUT", "/devices/control", { device: parts.mac, model: parts.model, cmd: cmd(params) });
    } catch (e) {
      ctx.log(`control(${address}) failed:`, describe(e));
      return;
    }
    await readDevice(address);
  }

  ctx.onAction("turnOn", (params) => control(params, () => ({ name: "turn", value: "on" })));
  ctx.onAction("turnOff", (params) => control(params, () => ({ name: "turn", value: "off" })));
  ctx.onAction("setBrightness", (params) => control(params, (p) => ({ name: "brightness", value: levelParam(p) })));

  ctx.onAction("discoverDevices", async () => {
    try {
      const reply = await request("GET", "/devices");
      const devices = reply.data && Array.isArray(reply.data.devices) ? reply.data.devices : [];
      const nodes = devices
        .filter((d) => d && typeof d === "object" && typeof d.device === "string")
        .map((d) => ({
          address: `${d.device}|${d.model}`,
          name: typeof d.deviceName === "string" && d.deviceName !== "" ? d.deviceName : d.device,
        }));
      ctx.setState("discovery.nodes", JSON.stringify(nodes));
      ctx.emitEvent("nodesDiscovered", { count: nodes.length });
    } catch (e) {
      ctx.log("discoverDevices failed:", describe(e));
    }
  });

  // ---- lifecycle

  return {
    onConnect() {
      ctx.log("Polling Govee Cloud API");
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
