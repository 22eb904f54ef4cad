"use strict";
// Bose SoundTouch speakers over their web API on port 8090. A remote key is pressed with two
// POSTs to /key, <key state="press" sender="Zirod">KEY</key> and then the same with
// state="release"; POST /volume with <volume>N</volume> sets the volume. GET /now_playing and
// GET /volume answer small XML documents, read by pattern.

const DEFAULT_PORT = 8090;
const READING_INTERVAL_MS = 15000;
const PRESET_COUNT = 6;
// A speaker that takes the connection and then says nothing must not hold a request for ever.
const REQUEST_TIME_LIMIT_MS = 10000;
// Now-playing documents carry art addresses and descriptions; anything far longer is refused.
const MAX_REPLY_BYTES = 256 * 1024;

// ---- parameters

function numberParam(params, key) {
  const value = params[key];
  if (value === undefined || value === null || value === "") throw new Error(`${key} is required`);
  const number = typeof value === "number" || typeof value === "string" ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error(`${key} must be a number`);
  return number;
}

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

function describe(error) {
  return error && error.cause ? `${error.message}: ${error.cause.message}` : String((error && error.message) || error);
}

// ---- framing

function keyBody(state, key) {
  return `<key state="${state}" sender="Zirod">${key}</key>`;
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

function decodeXml(text) {
  return text
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'")
    .replace(/&amp;/g, "&");
}

function elementText(xml, name) {
  const match = new RegExp(`<${name}\\b[^>]*>([^<]*)</${name}>`).exec(xml);
  return match ? decodeXml(match[1]).trim() : null;
}

function playerStateOf(nowPlaying) {
  const status = elementText(nowPlaying, "playStatus");
  if (status) return status;
  const source = /\bsource\s*=\s*"([^"]*)"/.exec(nowPlaying);
  return source ? decodeXml(source[1]) : null;
}

function create(ctx) {
  const connection = ctx.config.connection || {};
  const base = `http://${connection.host}:${connection.port || DEFAULT_PORT}`;
  let readingTimer = null;
  let readingInFlight = false; // a read under way
  let readAgain = false; // a read was asked for while one was under way

  // ---- requests

  async function request(path, init) {
    if (!connection.host) throw new Error("no host set");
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
      return await readReply(res);
    } finally {
      limit.cancel();
    }
  }

  function post(path, body) {
    return request(path, { method: "POST", body });
  }

  // ---- reading

  async function read() {
    try {
      const state = playerStateOf(await request("/now_playing"));
      if (state !== null) ctx.setState("player.state", state);
      const volume = elementText(await request("/volume"), "actualvolume");
      if (volume !== null && volume !== "" && Number.isFinite(Number(volume))) ctx.setState("player.volume", Number(volume));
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

  // ---- commands

  async function pressKey(key) {
    try {
      await post("/key", keyBody("press", key));
      await post("/key", keyBody("release", key));
    } catch (e) {
      ctx.log(`${key} failed: ${describe(e)}`);
      return;
    }
    await refresh();
  }

  ctx.onAction("turnOn", () => pressKey("POWER"));
  ctx.onAction("play", () => pressKey("PLAY"));
  ctx.onAction("pause", () => pressKey("PAUSE"));
  ctx.onAction("mute", () => pressKey("MUTE"));
  ctx.onAction("selectPreset", (params) => {
    const preset = clamp(Math.round(numberParam(params, "number")), 1, PRESET_COUNT);
    return pressKey(`PRESET_${preset}`);
  });
  ctx.onAction("setVolume", async (params) => {
    const volume = clamp(Math.round(numberParam(params, "value")), 0, 100);
    await post("/volume", `<volume>${volume}</volume>`);
    await refresh();
  });
  ctx.onAction("refresh", () => refresh());

  // ---- lifecycle

  return {
    onConnect() {
      if (!connection.host) {
        ctx.log("No host set: add the speaker's address to the connection");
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
