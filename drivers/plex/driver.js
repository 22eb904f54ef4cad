"use strict";
// Plex Media Server and its player clients over the server's HTTP API (port 32400), asking for
// JSON. Every request carries the account's token and this program's client identifier;
// GET /player/playback/<command> with the target client's identifier drives a player,
// GET /clients lists the players and GET /status/sessions tells what plays.

const DEFAULT_PORT = 32400;
const READING_INTERVAL_MS = 10000;
const CLIENT_IDENTIFIER = "vorn-orchestrator";
// A server that takes the connection and then says nothing must not hold a request for ever.
const REQUEST_TIME_LIMIT_MS = 10000;
// Sessions carry long metadata; a reply far beyond it is refused rather than held in memory.
const MAX_REPLY_BYTES = 1024 * 1024;

function describe(error) {
  return error && error.cause ? `${error.message}: ${error.cause.message}` : String((error && error.message) || error);
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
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
    throw new Error("reply is not JSON");
  }
}

function containerOf(reply) {
  return isObject(reply) && isObject(reply.MediaContainer) ? reply.MediaContainer : {};
}

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const base = `http://${connection.host}:${connection.port || DEFAULT_PORT}`;
  let readingTimer = null;
  let readingInFlight = false; // a read under way
  let readAgain = false; // a read was asked for while one was under way

  // ---- requests

  async function get(path, extraHeaders) {
    if (!connection.host) throw new Error("no host set");
    const headers = { "X-Plex-Client-Identifier": CLIENT_IDENTIFIER, Accept: "application/json" };
    if (settings.token) headers["X-Plex-Token"] = String(settings.token);
    Object.assign(headers, extraHeaders);
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const res = await fetch(base + path, { headers, signal: controller.signal });
      if (!res.ok) {
        if (res.body) res.body.cancel();
        throw new Error(`HTTP ${res.status}`);
      }
      return await readReply(res);
    } finally {
      limit.cancel();
    }
  }

  // ---- reading

  async function read() {
    try {
      const metadata = containerOf(parseJson(await get("/status/sessions"))).Metadata;
      const session = Array.isArray(metadata) && isObject(metadata[0]) ? metadata[0] : null;
      ctx.setState("session.playing", Boolean(session && isObject(session.Player) && session.Player.state === "playing"));
      if (session && session.title !== undefined) ctx.setState("session.title", session.title);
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

  async function playback(command) {
    const target = {};
    if (settings.clientIdentifier) target["X-Plex-Target-Client-Identifier"] = String(settings.clientIdentifier);
    try {
      await get(`/player/playback/${command}`, target);
    } catch (e) {
      ctx.log("Command failed: " + describe(e));
      return;
    }
    await refresh();
  }

  for (const command of ["play", "pause", "stop", "skipNext", "skipPrevious"]) ctx.onAction(command, () => playback(command));

  ctx.onAction("discoverClients", async () => {
    try {
      const servers = containerOf(parseJson(await get("/clients"))).Server;
      const clients = (Array.isArray(servers) ? servers : []).filter(isObject).map((s) => ({
        id: s.machineIdentifier,
        name: s.name,
        product: s.product,
      }));
      ctx.setState("discovery.clients", JSON.stringify(clients));
    } catch (e) {
      ctx.log("Discovery failed: " + describe(e));
    }
  });

  ctx.onAction("refresh", () => refresh());

  // ---- lifecycle

  return {
    onConnect() {
      if (!connection.host) {
        ctx.log("No host set: add the server's address to the connection");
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
