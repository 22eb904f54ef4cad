"use strict";
// Spotify Web API: an access token from the stored refresh token (a form to /api/token on the
// accounts host, the app's client id and secret as HTTP Basic), then the player endpoints under
// /v1/me/player with the token as Bearer. The player is read every 15 s; a 204 there means nothing
// is playing on any device. Spotify may hand out a new refresh token; the newest is used next.

const ACCOUNTS_HOST = "https://accounts.spotify.com";
const API_HOST = "https://api.spotify.com";
const POLL_MS = 15000;
const REQUEST_TIMEOUT_MS = 15000;
const MAX_REPLY_BYTES = 512 * 1024; // the player's state with its track and album is a few kilobytes
// A 429 without a usable Retry-After pauses readings this long; a longer ask is cut to the cap.
const DEFAULT_RETRY_AFTER_S = 30;
const MAX_RETRY_AFTER_S = 3600;

// ---- helpers

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function failureText(e) {
  return e && e.cause && e.cause.message ? `${e.message} (${e.cause.message})` : String((e && e.message) || e);
}

function retryAfterSeconds(header) {
  const seconds = Number(text(header).trim());
  if (!Number.isFinite(seconds) || seconds <= 0 || text(header).trim() === "") return DEFAULT_RETRY_AFTER_S;
  return Math.min(Math.ceil(seconds), MAX_RETRY_AFTER_S);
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

function jsonOf(bytes) {
  if (bytes.length === 0) return undefined;
  try {
    return JSON.parse(bytes.toString("utf8"));
  } catch (e) {
    return undefined;
  }
}

function volumePercent(params) {
  const value = typeof params.value === "string" && params.value.trim() !== "" ? Number(params.value) : params.value;
  if (typeof value !== "number" || !Number.isFinite(value)) throw new Error("value must be a number from 0 to 100");
  return Math.min(100, Math.max(0, Math.round(value)));
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  let refreshToken = text(settings.refreshToken);
  let accessToken = "";
  let renewing = null; // the token request under way
  let poll = null;
  let reading = false;
  let readAgain = false; // a read was asked for while one was under way
  let rateLimited = null; // the timer that ends a pause asked for by a 429

  // ---- requests

  async function send(url, init) {
    const abort = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
    try {
      const response = await fetch(url, Object.assign({ signal: abort.signal }, init));
      const bytes = await readCapped(response);
      return { status: response.status, headers: response.headers, json: jsonOf(bytes) };
    } finally {
      timer.cancel();
    }
  }

  // One renewal at a time: a second one started meanwhile would spend the same refresh token.
  function renewToken() {
    if (!renewing) {
      renewing = requestToken().finally(() => {
        renewing = null;
      });
    }
    return renewing;
  }

  async function requestToken() {
    if (refreshToken === "") return false;
    const basic = Buffer.from(text(settings.clientId) + ":" + text(settings.clientSecret)).toString("base64");
    const reply = await send(ACCOUNTS_HOST + "/api/token", {
      method: "POST",
      headers: { Authorization: "Basic " + basic, "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({ grant_type: "refresh_token", refresh_token: refreshToken }).toString(),
    });
    const body = reply.json && typeof reply.json === "object" ? reply.json : {};
    if (reply.status < 200 || reply.status > 299 || typeof body.access_token !== "string" || body.access_token === "") {
      accessToken = "";
      ctx.log("Token refresh failed: " + text(body.error_description || reply.status));
      return false;
    }
    accessToken = body.access_token;
    if (typeof body.refresh_token === "string" && body.refresh_token !== "") refreshToken = body.refresh_token;
    return true;
  }

  function pauseForRateLimit(reply) {
    const seconds = retryAfterSeconds(reply.headers.get("retry-after"));
    if (rateLimited) rateLimited.cancel();
    rateLimited = ctx.clock.after(seconds * 1000, () => {
      rateLimited = null;
    });
    ctx.log(`Rate limited by Spotify: readings pause for ${seconds} s`);
  }

  // An authorised request under /v1: the reply's JSON for a 200, else null (no token, a 204).
  async function api(method, path, body) {
    if (accessToken === "" && !(await renewToken())) return null;
    const request = () => {
      const init = { method, headers: { Authorization: "Bearer " + accessToken, "Content-Type": "application/json" } };
      if (body !== undefined) init.body = JSON.stringify(body);
      return send(API_HOST + "/v1" + path, init);
    };
    let reply = await request();
    if (reply.status === 401) {
      if (!(await renewToken())) return null;
      reply = await request();
    }
    if (reply.status === 429) pauseForRateLimit(reply);
    if (reply.status < 200 || reply.status > 299) throw new Error(`HTTP ${reply.status}`);
    return reply.status === 200 && reply.json !== undefined ? reply.json : null;
  }

  // ---- readings

  async function refresh() {
    if (rateLimited) return;
    if (reading) {
      readAgain = true;
      return;
    }
    reading = true;
    try {
      const player = await api("GET", "/me/player");
      if (!player || typeof player !== "object") {
        ctx.setState("playback.isPlaying", false);
        return;
      }
      ctx.setState("playback.isPlaying", player.is_playing === true);
      const item = player.item && typeof player.item === "object" ? player.item : null;
      if (item) {
        ctx.setState("playback.trackName", text(item.name));
        const artists = Array.isArray(item.artists) ? item.artists : [];
        ctx.setState("playback.artistName", artists.map((a) => text(a && a.name)).join(", "));
      }
      const device = player.device && typeof player.device === "object" ? player.device : null;
      if (device && typeof device.volume_percent === "number") ctx.setState("playback.volume", device.volume_percent);
    } catch (e) {
      ctx.log("Refresh failed: " + failureText(e));
    } finally {
      reading = false;
      // The read that just ended began before what asked for another (a command, say): one more
      // shows its result. Many asks during one read make one more read.
      if (readAgain) {
        readAgain = false;
        refresh();
      }
    }
  }

  // ---- commands: a refusal (no active device, say) is the action's error, for the caller to see

  function command(id, run) {
    ctx.onAction(id, async (params) => {
      await run(params);
      await refresh();
    });
  }

  command("play", () => api("PUT", "/me/player/play"));
  command("pause", () => api("PUT", "/me/player/pause"));
  command("next", () => api("POST", "/me/player/next"));
  command("previous", () => api("POST", "/me/player/previous"));
  command("setVolume", (params) => api("PUT", "/me/player/volume?volume_percent=" + volumePercent(params)));
  command("playUri", (params) => {
    const uri = text(params.uri).trim();
    if (uri === "") throw new Error("uri is empty");
    return api("PUT", "/me/player/play", { context_uri: uri });
  });
  ctx.onAction("refresh", () => refresh());

  return {
    onConnect() {
      refresh();
      poll = ctx.clock.every(POLL_MS, () => {
        refresh();
      });
    },
    onDisconnect() {
      if (poll) poll.cancel();
      if (rateLimited) rateLimited.cancel();
      poll = null;
      rateLimited = null;
    },
  };
}

module.exports = { create };
