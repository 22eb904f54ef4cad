"use strict";
// Denon HEOS speakers: the HEOS CLI. Commands go out as "heos://" URIs ended by CR LF; every reply
// and change notice comes back as one JSON object per CR LF line.

const TERMINATOR = "\r\n";
const LF = 0x0a; // lines are cut at the LF; the trim takes the CR before it
const MAX_PENDING = 1024 * 1024; // a device that never sends its line end can't grow us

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
  // Bytes, not text: a player name's UTF-8 letter may straddle two blocks. The reads since the
  // last line end are kept as they came and joined once, when the line's end arrives.
  let pending = [];
  let pendingBytes = 0;
  let overlong = false; // the line being read passed MAX_PENDING: it is dropped up to its end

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
      pending = [];
      pendingBytes = 0;
      overlong = false;
      getPlayers();
    },
    onDisconnect() {},
    onData(chunk) {
      let start = 0;
      let end;
      while ((end = chunk.indexOf(LF, start)) >= 0) {
        pending.push(chunk.subarray(start, end));
        const line = Buffer.concat(pending).toString("utf8").trim();
        pending = [];
        pendingBytes = 0;
        start = end + 1;
        if (overlong) overlong = false;
        else if (line) handleLine(line);
      }
      if (start < chunk.length) {
        pending.push(chunk.subarray(start));
        pendingBytes += chunk.length - start;
      }
      if (pendingBytes > MAX_PENDING) {
        if (!overlong) ctx.log(`Dropped a line longer than ${MAX_PENDING} bytes`);
        pending = [];
        pendingBytes = 0;
        overlong = true;
      }
    },
  };
}

module.exports = { create };
