"use strict";
// Nanoleaf panels: the controller's OpenAPI on port 16021. Every address but pairing carries the
// auth token in its path ("/api/v1/<token>/..."); the token is got once by pairing, which the
// controller allows for about 30 seconds after its power button was held for 5 to 7 seconds.

const DEFAULT_PORT = 16021;
// The controller answers in well under a second; one silent for this long is taken as gone.
const REQUEST_TIMEOUT_MS = 10000;
// The panel document, with its layout and effects list, stays well below this.
const MAX_REPLY_BYTES = 256 * 1024;

// ---- action parameters: a missing or non-numeric value is refused before anything is sent.

function numberParam(params, key) {
  const value = params[key];
  const number = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error(`${key} must be a number`);
  return number;
}

function textParam(params, key) {
  const value = params[key];
  if (value === undefined || value === null || String(value) === "") throw new Error(`${key} is required`);
  return String(value);
}

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

// ---- requests: each with a time limit and a bounded reply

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
  const token = settings.authToken ? String(settings.authToken) : "";
  const root = `http://${conn.host}:${conn.port || DEFAULT_PORT}/api/v1/`;
  const address = root + token;

  // The token sits in every address, and a failure's text may quote the address.
  function errorText(e) {
    let text = e && e.message ? e.message : String(e);
    if (e && e.cause && e.cause.message) text += ` (${e.cause.message})`;
    return token ? text.split(token).join("***") : text;
  }

  async function request(method, url, body) {
    const controller = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => controller.abort(new Error("no reply within 10 s")));
    try {
      const init = { method, signal: controller.signal };
      if (body !== undefined) {
        init.headers = { "Content-Type": "application/json" };
        init.body = JSON.stringify(body);
      }
      const res = await fetch(url, init);
      const text = await readText(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return text;
    } finally {
      timer.cancel();
    }
  }

  async function read() {
    if (!token) return;
    try {
      const reply = JSON.parse(await request("GET", address));
      const state = reply && typeof reply === "object" ? reply.state : undefined;
      if (!state || typeof state !== "object") return;
      ctx.setState("panel.on", Boolean(state.on && state.on.value));
      const brightness = state.brightness && state.brightness.value;
      if (typeof brightness === "number") ctx.setState("panel.brightness", brightness);
    } catch (e) {
      ctx.log("Refresh failed: " + errorText(e));
    }
  }

  async function command(path, body) {
    try {
      if (!token) throw new Error("no auth token set: pair the panels first");
      await request("PUT", address + path, body);
    } catch (e) {
      ctx.log("Command failed: " + errorText(e));
      return;
    }
    read();
  }

  async function pair() {
    let text;
    try {
      text = await request("POST", root + "new");
    } catch (e) {
      ctx.log("Pairing failed (was the power button held for 5-7s first?): " + errorText(e));
      return;
    }
    let reply = null;
    try {
      reply = JSON.parse(text);
    } catch (e) {
      reply = text;
    }
    if (reply && typeof reply === "object" && typeof reply.auth_token === "string" && reply.auth_token !== "") {
      // The token is kept only where the user copies it from, never in the log.
      ctx.setState("pairing.token", reply.auth_token);
      ctx.log("Pairing succeeded: copy the pairing.token state into the authToken setting");
    } else {
      ctx.log("Pairing failed: " + JSON.stringify(reply));
    }
  }

  ctx.onAction("turnOn", () => command("/state", { on: { value: true } }));
  ctx.onAction("turnOff", () => command("/state", { on: { value: false } }));
  ctx.onAction("setBrightness", (params) => {
    const value = clamp(Math.round(numberParam(params, "value")), 0, 100);
    return command("/state", { brightness: { value, duration: 0 } });
  });
  ctx.onAction("setEffect", (params) => command("/effects", { select: textParam(params, "name") }));
  ctx.onAction("pair", () => pair());
  ctx.onAction("refresh", () => read());

  return {
    onConnect() {
      read();
    },
    onDisconnect() {},
  };
}

module.exports = { create };
