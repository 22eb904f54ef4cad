"use strict";
// Bond Bridge: the local API v2. Every request carries the bridge's local token in the
// "BOND-Token" header; a device action is a PUT of {"argument": ...} (or {}) to
// "/v2/devices/<device>/actions/<Action>".

// The bridge answers within a second; one silent for this long is taken as gone.
const REQUEST_TIMEOUT_MS = 10000;
// Device lists and documents are small objects.
const MAX_REPLY_BYTES = 256 * 1024;
// A bridge holds a few dozen devices at most; a longer list is not worth a request per entry.
const MAX_DEVICES = 100;

// ---- action parameters: a missing or non-numeric value is refused before anything is sent.

function numberParam(params, key) {
  const value = params[key];
  const number = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error(`${key} must be a number`);
  return number;
}

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

// ---- requests: each with a time limit and a bounded reply

function errorText(e) {
  if (e && e.cause && e.cause.message) return `${e.message} (${e.cause.message})`;
  return e && e.message ? e.message : String(e);
}

async function readText(res) {
  if (!res.body) return "";
  const parts = [];
  let size = 0;
  for await (const chunk of res.body) {
    size += chunk.length;
    if (size > MAX_REPLY_BYTES) throw new Error(`reply larger than ${MAX_REPLY_BYTES} bytes`);
    parts.push(chunk);
  }
  return Buffer.concat(parts).toString("utf8");
}

// ---- lifecycle

function create(ctx) {
  const conn = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const deviceId = settings.deviceId === undefined || settings.deviceId === null ? "" : String(settings.deviceId).trim();
  const api = `http://${conn.host}/v2`;
  const headers = { "BOND-Token": settings.token === undefined ? "" : String(settings.token), "Content-Type": "application/json" };

  async function request(method, path, body) {
    const controller = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => controller.abort(new Error("no reply within 10 s")));
    try {
      const init = { method, headers, signal: controller.signal };
      if (body !== undefined) init.body = JSON.stringify(body);
      const res = await fetch(api + path, init);
      const text = await readText(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return text;
    } finally {
      timer.cancel();
    }
  }

  async function action(name, argument) {
    try {
      if (!deviceId) throw new Error("no deviceId set");
      const path = `/devices/${encodeURIComponent(deviceId)}/actions/${name}`;
      await request("PUT", path, argument === undefined ? {} : { argument });
    } catch (e) {
      ctx.log("Command failed: " + errorText(e));
    }
  }

  async function discover() {
    try {
      const listing = JSON.parse(await request("GET", "/devices"));
      if (!listing || typeof listing !== "object") throw new Error("the device list is not an object");
      const ids = Object.keys(listing).filter((key) => !key.startsWith("_"));
      if (ids.length > MAX_DEVICES) ctx.log(`Listing the first ${MAX_DEVICES} of ${ids.length} devices`);
      const devices = [];
      for (const id of ids.slice(0, MAX_DEVICES)) {
        try {
          const device = JSON.parse(await request("GET", "/devices/" + encodeURIComponent(id)));
          devices.push({ id, name: device && typeof device === "object" ? device.name : undefined });
        } catch (e) {
          devices.push({ id });
        }
      }
      ctx.setState("discovery.devices", JSON.stringify(devices));
    } catch (e) {
      ctx.log("discoverDevices failed: " + errorText(e));
    }
  }

  ctx.onAction("turnOn", () => action("TurnOn"));
  ctx.onAction("turnOff", () => action("TurnOff"));
  ctx.onAction("setSpeed", (params) => action("SetSpeed", clamp(Math.round(numberParam(params, "value")), 1, 6)));
  ctx.onAction("toggleOpen", () => action("ToggleOpen"));
  ctx.onAction("discoverDevices", () => discover());

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
