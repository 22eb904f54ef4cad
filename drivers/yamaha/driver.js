"use strict";
// Yamaha MusicCast receivers over the Extended Control interface: GETs under
// /YamahaExtendedControl/v1/<zone>/, each answered with JSON that carries "response_code" (0 when
// the receiver did what it was asked). Volumes go on the receiver's own scale, 0 to its
// "max_volume"; states show them as 0-100 %.

const BASE_PATH = "/YamahaExtendedControl/v1";
const DEFAULT_ZONE = "main";
const READING_INTERVAL_MS = 15000;
const RESPONSE_OK = 0;
// A receiver that takes the connection and then says nothing must not hold a request for ever.
const REQUEST_TIME_LIMIT_MS = 10000;
// A zone's status is about a kilobyte: a longer reply is refused rather than held in memory.
const MAX_REPLY_BYTES = 64 * 1024;

// ---- parameters

function numberParam(params, key) {
  const value = params[key];
  if (value === undefined || value === null || value === "") throw new Error(`${key} is required`);
  const number = typeof value === "number" || typeof value === "string" ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error(`${key} must be a number`);
  return number;
}

function textParam(params, key) {
  const value = params[key];
  if (value === undefined || value === null || value === "") throw new Error(`${key} is required`);
  return String(value);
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

// The receiver answers a refused command with HTTP 200 and a non-zero "response_code".
function parseReply(text) {
  let reply;
  try {
    reply = JSON.parse(text);
  } catch (e) {
    throw new Error("reply is not JSON");
  }
  if (reply === null || typeof reply !== "object" || Array.isArray(reply)) throw new Error("reply is not a JSON object");
  if (reply.response_code !== undefined && reply.response_code !== RESPONSE_OK)
    throw new Error(`response_code ${reply.response_code}`);
  return reply;
}

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const base = `http://${connection.host}${BASE_PATH}`;
  const zone = encodeURIComponent(settings.zone ? String(settings.zone) : DEFAULT_ZONE);
  let maxVolume = 100; // the receiver's own, learned from its status
  let readingTimer = null;
  let readingInFlight = false; // a read under way
  let readAgain = false; // a read was asked for while one was under way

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
      return parseReply(await readReply(res));
    } finally {
      limit.cancel();
    }
  }

  // ---- reading

  async function read() {
    try {
      const status = await get(`/${zone}/getStatus`);
      if (typeof status.max_volume === "number" && status.max_volume > 0) maxVolume = status.max_volume;
      ctx.setState("power.on", status.power === "on");
      if (typeof status.volume === "number") ctx.setState("power.volume", Math.round((status.volume / maxVolume) * 100));
      ctx.setState("power.muted", Boolean(status.mute));
      if (status.input !== undefined) ctx.setState("power.input", status.input);
    } catch (e) {
      ctx.log("Refresh failed: " + describe(e));
    }
  }

  // One read at a time. A read asked for while one is under way (by a command, say) runs once
  // more after it: the one under way began before the command, and its answer shows the state from
  // before. Many asks during one read make one more read.
  async function refresh() {
    if (readingInFlight) {
      readAgain = true;
      return;
    }
    readingInFlight = true;
    try {
      await read();
    } finally {
      readingInFlight = false;
    }
    if (readAgain) {
      readAgain = false;
      await refresh();
    }
  }

  // ---- commands: a failure fails the action; the status is read after each

  async function command(path) {
    await get(`/${zone}/${path}`);
    await refresh();
  }

  ctx.onAction("turnOn", () => command("setPower?power=on"));
  ctx.onAction("turnOff", () => command("setPower?power=standby"));
  ctx.onAction("setVolume", (params) => {
    const percent = Math.min(100, Math.max(0, numberParam(params, "value")));
    return command(`setVolume?volume=${Math.round((percent / 100) * maxVolume)}`);
  });
  ctx.onAction("mute", () => command("setMute?enable=true"));
  ctx.onAction("unmute", () => command("setMute?enable=false"));
  ctx.onAction("setInput", (params) => command(`setInput?input=${encodeURIComponent(textParam(params, "input"))}`));
  ctx.onAction("refresh", () => refresh());

  // ---- lifecycle

  return {
    onConnect() {
      if (!connection.host) {
        ctx.log("No host set: add the receiver's address to the connection");
        return;
      }
      refresh();
      readingTimer = ctx.clock.every(READING_INTERVAL_MS, refresh);
    },
    onDisconnect() {
      if (readingTimer) readingTimer.cancel();
      readingTimer = null;
    },
  };
}

module.exports = { create };
