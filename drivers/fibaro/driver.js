"use strict";
// Fibaro Home Center (HC2 / HC3): the REST interface under "/api" with Basic authentication.
// Device actions are GETs of "/api/callAction" naming the device and the action; the device's
// state is its "properties.value".

const POLL_MS = 30000;
// The Home Center answers within a second or two; one silent for this long is taken as gone.
const REQUEST_TIMEOUT_MS = 10000;
// A device document holds its properties and actions; it stays well below this.
const MAX_REPLY_BYTES = 256 * 1024;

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

// ---- parsing of replies

// "properties.value" comes as a boolean, a number or the text of either, depending on the device.
function isOn(value) {
  if (value === true || value === "true") return true;
  if (typeof value === "number") return value > 0;
  return typeof value === "string" && value.trim() !== "" && Number(value) > 0;
}

// ---- lifecycle

function create(ctx) {
  const conn = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const deviceId = settings.deviceId === undefined || settings.deviceId === null ? "" : String(settings.deviceId).trim();
  const credentials = `${settings.username || ""}:${settings.password || ""}`;
  const authorization = "Basic " + Buffer.from(credentials, "utf8").toString("base64");
  const api = `http://${conn.host}/api`;
  let poll = null;

  async function get(path) {
    const controller = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => controller.abort(new Error("no reply within 10 s")));
    try {
      const res = await fetch(api + path, { headers: { Authorization: authorization }, signal: controller.signal });
      const text = await readText(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return text;
    } finally {
      timer.cancel();
    }
  }

  async function read() {
    if (!deviceId) return;
    try {
      const device = JSON.parse(await get("/devices/" + encodeURIComponent(deviceId)));
      const properties = device && typeof device === "object" ? device.properties : undefined;
      if (!properties || typeof properties !== "object" || !("value" in properties)) return;
      const value = properties.value;
      ctx.setState("device.on", isOn(value));
      const number = typeof value === "string" && value.trim() === "" ? NaN : Number(value);
      if (Number.isFinite(number)) ctx.setState("device.value", number);
    } catch (e) {
      ctx.log("Refresh failed: " + errorText(e));
    }
  }

  async function callAction(name, arg1) {
    try {
      if (!deviceId) throw new Error("no deviceId set");
      const query = new URLSearchParams({ deviceID: deviceId, name });
      if (arg1 !== undefined) query.set("arg1", String(arg1));
      await get("/callAction?" + query.toString());
    } catch (e) {
      ctx.log("Command failed: " + errorText(e));
      return;
    }
    read();
  }

  ctx.onAction("turnOn", () => callAction("turnOn"));
  ctx.onAction("turnOff", () => callAction("turnOff"));
  ctx.onAction("setValue", (params) => callAction("setValue", clamp(Math.round(numberParam(params, "value")), 0, 100)));
  ctx.onAction("refresh", () => read());

  return {
    onConnect() {
      read();
      poll = ctx.clock.every(POLL_MS, read);
    },
    onDisconnect() {
      if (poll) poll.cancel();
      poll = null;
    },
  };
}

module.exports = { create };
