"use strict";
// Tasmota firmware: the web command interface, "GET /cm?cmnd=<command>", answering each command
// with a JSON object. With a web password set, "user" and "password" come first in the query.

const POLL_MS = 60000;
// A Tasmota device answers within a second or two; one silent for this long is taken as gone.
const REQUEST_TIMEOUT_MS = 10000;
// Command replies are small objects; "Status 11" is the largest this driver asks for.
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

// The relay's state under the reply's first "POWER..." key ("POWER", "POWER2", ...).
function powerOf(reply) {
  if (!reply || typeof reply !== "object") return undefined;
  const key = Object.keys(reply).find((k) => k.startsWith("POWER"));
  return key === undefined ? undefined : reply[key] === "ON";
}

// ---- lifecycle

function create(ctx) {
  const conn = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const username = settings.username ? String(settings.username) : "";
  const password = settings.password === undefined || settings.password === null ? "" : String(settings.password);
  const relay = settings.relayIndex === undefined || settings.relayIndex === null ? "" : String(settings.relayIndex).trim();
  let poll = null;

  // The password travels in the query, and a failure's text may quote the address.
  function errorText(e) {
    let text = e && e.message ? e.message : String(e);
    if (e && e.cause && e.cause.message) text += ` (${e.cause.message})`;
    if (!password) return text;
    return text.split(encodeURIComponent(password)).join("***").split(password).join("***");
  }

  async function send(command) {
    let url = `http://${conn.host}/cm?`;
    if (username) url += `user=${encodeURIComponent(username)}&password=${encodeURIComponent(password)}&`;
    url += "cmnd=" + encodeURIComponent(command);
    const controller = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => controller.abort(new Error("no reply within 10 s")));
    try {
      const res = await fetch(url, { signal: controller.signal });
      const text = await readText(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return JSON.parse(text);
    } finally {
      timer.cancel();
    }
  }

  async function power(word) {
    try {
      const on = powerOf(await send(`Power${relay} ${word}`));
      if (on !== undefined) ctx.setState("power", on);
    } catch (e) {
      ctx.log("Command failed: " + errorText(e));
    }
  }

  async function dimmer(level) {
    try {
      const reply = await send(`Dimmer ${level}`);
      if (reply && typeof reply.Dimmer === "number") ctx.setState("dimmer", reply.Dimmer);
    } catch (e) {
      ctx.log("Command failed: " + errorText(e));
    }
  }

  async function read() {
    try {
      const reply = await send("Status 11");
      const status = reply && typeof reply === "object" ? reply.StatusSTS : undefined;
      if (!status || typeof status !== "object") return;
      const on = powerOf(status);
      if (on !== undefined) ctx.setState("power", on);
      if (typeof status.Dimmer === "number") ctx.setState("dimmer", status.Dimmer);
    } catch (e) {
      ctx.log("Refresh failed: " + errorText(e));
    }
  }

  ctx.onAction("turnOn", () => power("On"));
  ctx.onAction("turnOff", () => power("Off"));
  ctx.onAction("toggle", () => power("Toggle"));
  ctx.onAction("setDimmer", (params) => dimmer(clamp(Math.round(numberParam(params, "level")), 0, 100)));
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
