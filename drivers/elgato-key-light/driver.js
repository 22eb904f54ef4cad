"use strict";
// Elgato Key Light: the light's REST interface. One document, "/elgato/lights", is both read
// (GET) and written (PUT); a write names only the fields it changes.

const DEFAULT_PORT = 9123;
const POLL_MS = 30000;
// The light answers in milliseconds; one that says nothing for this long is taken as gone.
const REQUEST_TIMEOUT_MS = 10000;
// The lights document is a few hundred bytes: a far larger reply is not this device.
const MAX_REPLY_BYTES = 64 * 1024;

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
  const address = `http://${conn.host}:${conn.port || DEFAULT_PORT}/elgato/lights`;
  let poll = null;

  async function request(method, body) {
    const controller = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => controller.abort(new Error("no reply within 10 s")));
    try {
      const init = { method, signal: controller.signal };
      if (body !== undefined) {
        init.headers = { "Content-Type": "application/json" };
        init.body = JSON.stringify(body);
      }
      const res = await fetch(address, init);
      const text = await readText(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return text;
    } finally {
      timer.cancel();
    }
  }

  async function read() {
    try {
      const reply = JSON.parse(await request("GET"));
      const light = reply && Array.isArray(reply.lights) ? reply.lights[0] : undefined;
      if (!light || typeof light !== "object") return;
      ctx.setState("light.on", Boolean(light.on));
      if (typeof light.brightness === "number") ctx.setState("light.brightness", light.brightness);
    } catch (e) {
      ctx.log("Refresh failed: " + errorText(e));
    }
  }

  async function command(fields) {
    try {
      await request("PUT", { numberOfLights: 1, lights: [fields] });
    } catch (e) {
      ctx.log("Command failed: " + errorText(e));
      return;
    }
    read();
  }

  ctx.onAction("turnOn", () => command({ on: 1 }));
  ctx.onAction("turnOff", () => command({ on: 0 }));
  ctx.onAction("setBrightness", (params) => {
    const brightness = clamp(Math.round(numberParam(params, "value")), 0, 100);
    return command({ on: 1, brightness });
  });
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
