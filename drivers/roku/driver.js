"use strict";
// Roku players over the External Control Protocol (port 8060). GET /query/media-player answers XML
// whose <player state="..."> element tells the play state; POST /keypress/<key> presses a remote
// key, POST /launch/<appId> starts an app and GET /query/apps lists them as
// <app id="...">Name</app>. The play state is polled and only changes are reported.

const DEFAULT_PORT = 8060;
const DEFAULT_POLL_MS = 5000;
const MIN_POLL_MS = 1000; // a shorter poll only keeps the device busy answering
const UNKNOWN_STATE = "unknown";
// A player that takes the connection and then says nothing must not hold a request for ever.
const REQUEST_TIME_LIMIT_MS = 10000;
// Room for a few hundred installed apps; a longer reply is refused rather than held in memory.
const MAX_REPLY_BYTES = 256 * 1024;

const KEYS = {
  home: "Home",
  back: "Back",
  select: "Select",
  up: "Up",
  down: "Down",
  left: "Left",
  right: "Right",
  volumeUp: "VolumeUp",
  volumeDown: "VolumeDown",
  mute: "VolumeMute",
};
// One key does both: the player toggles between playing and paused.
const PLAY_PAUSE_KEY = "Play";

// ---- settings

function pollInterval(settings) {
  const ms = Number(settings.pollIntervalMs);
  return Number.isFinite(ms) && ms > 0 ? Math.max(MIN_POLL_MS, ms) : DEFAULT_POLL_MS;
}

function describe(error) {
  return error && error.cause ? `${error.message}: ${error.cause.message}` : String((error && error.message) || error);
}

// ---- replies: small XML documents, read by pattern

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

function playStateOf(xml) {
  const player = /<player\b[^>]*?\bstate\s*=\s*"([^"]*)"/.exec(xml);
  return player ? decodeXml(player[1]) : UNKNOWN_STATE;
}

function appsOf(xml) {
  const apps = [];
  const pattern = /<app\b([^>]*)>([^<]*)<\/app>/g;
  let match;
  while ((match = pattern.exec(xml)) !== null) {
    const id = /\bid\s*=\s*"([^"]*)"/.exec(match[1]);
    const name = decodeXml(match[2]).trim();
    if (id && id[1] && name) apps.push({ address: decodeXml(id[1]), name });
  }
  return apps;
}

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const base = `http://${connection.host}:${connection.port || DEFAULT_PORT}`;
  let pollTimer = null;
  let pollInFlight = false; // a tick that finds the last read still waiting is skipped, not stacked
  let readsStarted = 0;
  let newestApplied = 0;
  let lastPlayState;

  // ---- requests

  async function request(path, method) {
    if (!connection.host) throw new Error("no host set");
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const res = await fetch(base + path, { method, signal: controller.signal });
      if (!res.ok) {
        if (res.body) res.body.cancel();
        throw new Error(`HTTP ${res.status}`);
      }
      return await readReply(res);
    } finally {
      limit.cancel();
    }
  }

  // ---- status

  async function readStatus() {
    const started = ++readsStarted;
    try {
      const playState = playStateOf(await request("/query/media-player", "GET"));
      // A read that started earlier but answered later carries the older state.
      if (started < newestApplied) return;
      newestApplied = started;
      if (playState === lastPlayState) return;
      lastPlayState = playState;
      ctx.setState("media.on", playState === "play");
      ctx.setState("media.playState", playState);
      ctx.emitEvent("stateChanged", { playState });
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

  // ---- keys and apps

  async function keypress(key) {
    try {
      await request(`/keypress/${encodeURIComponent(key)}`, "POST");
      return true;
    } catch (e) {
      ctx.log(`keypress(${key}) failed:`, describe(e));
      return false;
    }
  }

  async function playPause() {
    if (await keypress(PLAY_PAUSE_KEY)) await readStatus();
  }

  ctx.onAction("play", playPause);
  ctx.onAction("pause", playPause);
  for (const action of Object.keys(KEYS)) ctx.onAction(action, () => keypress(KEYS[action]));

  ctx.onAction("sendKey", (params) => {
    const key = params.key;
    if (key === undefined || key === null || key === "") {
      ctx.log("sendKey: key is required");
      return undefined;
    }
    return keypress(String(key));
  });

  ctx.onAction("launchApp", async (params) => {
    const appId = params.appId;
    if (appId === undefined || appId === null || appId === "") {
      ctx.log("launchApp: appId is required");
      return;
    }
    try {
      await request(`/launch/${encodeURIComponent(String(appId))}`, "POST");
    } catch (e) {
      ctx.log("launchApp failed:", describe(e));
    }
  });

  ctx.onAction("discoverApps", async () => {
    try {
      const apps = appsOf(await request("/query/apps", "GET"));
      ctx.setState("discovery.nodes", JSON.stringify(apps));
      ctx.emitEvent("appsDiscovered", { count: apps.length });
    } catch (e) {
      ctx.log("discoverApps failed:", describe(e));
    }
  });

  // ---- lifecycle

  return {
    onConnect() {
      if (!connection.host) {
        ctx.log("No host set: add the Roku's address to the connection");
        return;
      }
      ctx.log("Polling", base);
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
