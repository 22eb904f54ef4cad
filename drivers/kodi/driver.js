"use strict";
// Kodi: JSON-RPC 2.0 over plain HTTP, each call a POST to /jsonrpc. Nothing is polled: the player
// is read at connect and again after each player action.

const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 256 * 1024;

function baseUrl(config) {
  const connection = config.connection || {};
  const host = String(connection.host || "").trim();
  if (!/^[A-Za-z0-9.\-:[\]]+$/.test(host)) throw new Error("host is not set or not a host name");
  const port = connection.port === undefined || connection.port === null || connection.port === "" ? 8080 : Number(connection.port);
  if (!Number.isInteger(port) || port < 1 || port > 65535) throw new Error("port must be a number from 1 to 65535");
  return `http://${host}:${port}`;
}

function failureText(e) {
  return e && e.cause && e.cause.message ? `${e.message} (${e.cause.message})` : (e && e.message) || String(e);
}

async function readCapped(response) {
  if (!response.body) return Buffer.alloc(0);
  const parts = [];
  let size = 0;
  for await (const chunk of response.body) {
    size += chunk.length;
    if (size > MAX_REPLY_BYTES) throw new Error(`reply is over ${MAX_REPLY_BYTES} bytes`);
    parts.push(chunk);
  }
  return Buffer.concat(parts);
}

function clampVolume(value) {
  const number = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error("value must be a number");
  return Math.min(100, Math.max(0, Math.round(number)));
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  let nextId = 1;

  async function rpc(method, params) {
    const headers = { "Content-Type": "application/json" };
    if (settings.username) {
      const pair = `${settings.username}:${settings.password === undefined || settings.password === null ? "" : settings.password}`;
      headers.Authorization = "Basic " + Buffer.from(pair, "utf8").toString("base64");
    }
    const body = JSON.stringify({ jsonrpc: "2.0", method, params: params || {}, id: nextId++ });
    const abort = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
    let reply;
    try {
      const response = await fetch(baseUrl(ctx.config) + "/jsonrpc", { method: "POST", headers, body, signal: abort.signal });
      const bytes = await readCapped(response);
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      reply = JSON.parse(bytes.toString("utf8"));
    } finally {
      timer.cancel();
    }
    if (!reply || typeof reply !== "object") throw new Error("reply is not a JSON-RPC object");
    if (reply.error) {
      const message = reply.error && typeof reply.error.message === "string" ? reply.error.message : "Kodi RPC error";
      throw new Error(message);
    }
    return reply.result;
  }

  async function activePlayer() {
    const players = await rpc("Player.GetActivePlayers");
    return Array.isArray(players) && players.length > 0 && players[0] && typeof players[0] === "object" ? players[0] : null;
  }

  async function refresh() {
    try {
      const player = await activePlayer();
      ctx.setState("player.active", player !== null);
      const props = await rpc("Application.GetProperties", { properties: ["volume", "muted"] });
      if (props && typeof props === "object") {
        if (typeof props.volume === "number") ctx.setState("player.volume", props.volume);
        if (typeof props.muted === "boolean") ctx.setState("player.muted", props.muted);
      }
    } catch (e) {
      ctx.log("Refresh failed: " + failureText(e));
    }
  }

  // A player action, then a fresh reading whether it worked or not.
  function onPlayerAction(id, run) {
    ctx.onAction(id, async (params) => {
      try {
        await run(params);
      } catch (e) {
        ctx.log(`${id} failed: ` + failureText(e));
      }
      await refresh();
    });
  }

  function onPlainAction(id, run) {
    ctx.onAction(id, async (params) => {
      try {
        await run(params);
      } catch (e) {
        ctx.log(`${id} failed: ` + failureText(e));
      }
    });
  }

  async function withPlayer(method) {
    const player = await activePlayer();
    if (player) await rpc(method, { playerid: player.playerid });
  }

  onPlayerAction("playPause", () => withPlayer("Player.PlayPause"));
  onPlayerAction("stop", () => withPlayer("Player.Stop"));
  onPlayerAction("setVolume", (params) => rpc("Application.SetVolume", { volume: clampVolume(params.value) }));
  onPlayerAction("mute", () => rpc("Application.SetMute", { mute: true }));
  onPlayerAction("unmute", () => rpc("Application.SetMute", { mute: false }));
  onPlainAction("goHome", () => rpc("Input.Home"));
  onPlainAction("notify", (params) =>
    rpc("GUI.ShowNotification", {
      title: params.title === undefined || params.title === null ? "" : String(params.title),
      message: params.message === undefined || params.message === null ? "" : String(params.message),
    })
  );
  ctx.onAction("refresh", () => refresh());

  return {
    onConnect() {
      refresh();
    },
    onDisconnect() {},
  };
}

module.exports = { create };
