"use strict";
// Squeezebox players through a Logitech Media Server's JSON-RPC interface: POST /jsonrpc.js with
// {"id": n, "method": "slim.request", "params": [player id, [command words...]]}; the answer is
// the reply's "result". Server-wide commands go with an empty player id.

const DEFAULT_PORT = 9000;
const READING_INTERVAL_MS = 15000;
const SERVER_WIDE = "";
// A server that takes the connection and then says nothing must not hold a request for ever.
const REQUEST_TIME_LIMIT_MS = 10000;
// Room for a long players list; a reply far beyond it is refused rather than held in memory.
const MAX_REPLY_BYTES = 512 * 1024;

// ---- parameters

function numberParam(params, key) {
  const value = params[key];
  if (value === undefined || value === null || value === "") throw new Error(`${key} is required`);
  const number = typeof value === "number" || typeof value === "string" ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error(`${key} must be a number`);
  return number;
}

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

function resultOf(text) {
  let reply;
  try {
    reply = JSON.parse(text);
  } catch (e) {
    throw new Error("reply is not JSON");
  }
  if (!isObject(reply)) throw new Error("reply is not a JSON object");
  if (reply.error !== undefined && reply.error !== null) throw new Error("server refused: " + JSON.stringify(reply.error));
  return isObject(reply.result) ? reply.result : {};
}

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const playerId = settings.playerId ? String(settings.playerId) : "";
  const endpoint = `http://${connection.host}:${connection.port || DEFAULT_PORT}/jsonrpc.js`;
  let requestId = 0;
  let readingTimer = null;
  let readingInFlight = false; // a read under way
  let readAgain = false; // a read was asked for while one was under way

  // ---- requests

  async function slimRequest(player, command) {
    if (!connection.host) throw new Error("no host set");
    const body = JSON.stringify({ id: ++requestId, method: "slim.request", params: [player, command] });
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const res = await fetch(endpoint, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body,
        signal: controller.signal,
      });
      if (!res.ok) {
        if (res.body) res.body.cancel();
        throw new Error(`HTTP ${res.status}`);
      }
      return resultOf(await readReply(res));
    } finally {
      limit.cancel();
    }
  }

  // A player command without a player would go to the server as a whole.
  function playerCommand(command) {
    if (!playerId) throw new Error("no playerId set: Discover players lists them");
    return slimRequest(playerId, command);
  }

  // ---- reading: only of a chosen player

  async function read() {
    if (!playerId) return;
    try {
      const status = await slimRequest(playerId, ["status", "-", "1"]);
      ctx.setState("player.on", status.power === 1);
      if (status["mixer volume"] !== undefined) ctx.setState("player.volume", status["mixer volume"]);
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

  // ---- commands: a failure fails the action

  async function commandThenRead(command) {
    await playerCommand(command);
    await refresh();
  }

  ctx.onAction("turnOn", () => commandThenRead(["power", "1"]));
  ctx.onAction("turnOff", () => commandThenRead(["power", "0"]));
  ctx.onAction("play", () => commandThenRead(["play"]));
  ctx.onAction("pause", () => commandThenRead(["pause"]));
  ctx.onAction("setVolume", (params) => {
    const volume = Math.min(100, Math.max(0, Math.round(numberParam(params, "value"))));
    return commandThenRead(["mixer", "volume", String(volume)]);
  });
  ctx.onAction("next", () => playerCommand(["playlist", "index", "+1"]));
  ctx.onAction("previous", () => playerCommand(["playlist", "index", "-1"]));

  ctx.onAction("discoverPlayers", async () => {
    try {
      const result = await slimRequest(SERVER_WIDE, ["players", "0", "100"]);
      const loop = Array.isArray(result.players_loop) ? result.players_loop : [];
      const players = loop.filter(isObject).map((p) => ({ id: p.playerid, name: p.name }));
      ctx.setState("discovery.players", JSON.stringify(players));
    } catch (e) {
      ctx.log("discoverPlayers failed: " + describe(e));
    }
  });

  ctx.onAction("refresh", () => refresh());

  // ---- lifecycle

  return {
    onConnect() {
      if (!connection.host) {
        ctx.log("No host set: add the media server's address to the connection");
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
