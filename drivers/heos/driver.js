"use strict";
// Denon HEOS speakers: the HEOS CLI. Commands go out as "heos://" URIs ended by CR LF; every reply
// and change notice comes back as one JSON object per CR LF line.

const TERMINATOR = "\r\n";
const LINE_END = Buffer.from(TERMINATOR);

// ---- action parameters: a missing one, or one that is not a number, is refused before anything
// is sent ("NaN" or "undefined" never reach the device), with an error that names it.

function isAbsent(value) {
  return value === undefined || value === null || value === "";
}

function numberParam(params, key, fallback) {
  const value = params[key];
  if (isAbsent(value)) {
    if (fallback === undefined) throw new Error(`${key} is required`);
    return fallback;
  }
  const number = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error(`${key} must be a number`);
  return number;
}

function clampLevel(value) {
  return Math.min(100, Math.max(0, Math.round(value)));
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const playerId = settings.playerId === undefined || settings.playerId === null ? "" : String(settings.playerId);
  // Bytes, not text: a player name's UTF-8 letter may straddle two blocks.
  let pending = Buffer.alloc(0);

  // ---- commands

  function send(command, params) {
    const query = params ? "?" + new URLSearchParams(params).toString() : "";
    ctx.connection.send("heos://" + command + query + TERMINATOR);
  }

  function getPlayers() {
    send("player/get_players");
  }

  // ---- replies

  function handleReply(reply) {
    const heos = reply.heos;
    if (!heos || typeof heos !== "object") return;
    if (heos.command === "player/get_players" && Array.isArray(reply.payload)) {
      const players = reply.payload.filter((p) => p && typeof p === "object").map((p) => ({ id: p.pid, name: p.name }));
      ctx.setState("discovery.players", JSON.stringify(players));
    } else if (heos.command === "player/get_play_state" && typeof heos.message === "string" && heos.message) {
      const state = new URLSearchParams(heos.message).get("state");
      if (state !== null) ctx.setState("player.state", state);
    }
  }

  function handleLine(line) {
    let reply;
    try {
      reply = JSON.parse(line);
    } catch (e) {
      return; // not JSON: nothing the CLI promises, so nothing to act on
    }
    if (reply && typeof reply === "object") handleReply(reply);
  }

  // ---- actions

  ctx.onAction("play", () => send("player/set_play_state", { pid: playerId, state: "play" }));
  ctx.onAction("pause", () => send("player/set_play_state", { pid: playerId, state: "pause" }));
  ctx.onAction("setVolume", (params) => {
    const level = clampLevel(numberParam(params, "value"));
    send("player/set_volume", { pid: playerId, level });
  });
  ctx.onAction("mute", () => send("player/set_mute", { pid: playerId, state: "on" }));
  ctx.onAction("unmute", () => send("player/set_mute", { pid: playerId, state: "off" }));
  ctx.onAction("discoverPlayers", () => getPlayers());

  // ---- lifecycle

  return {
    onConnect() {
      pending = Buffer.alloc(0);
      getPlayers();
    },
    onDisconnect() {},
    onData(chunk) {
      pending = Buffer.concat([pending, chunk]);
      let end;
      while ((end = pending.indexOf(LINE_END)) >= 0) {
        const line = pending.toString("utf8", 0, end).trim();
        pending = pending.subarray(end + LINE_END.length);
        if (line) handleLine(line);
      }
    },
  };
}

module.exports = { create };
