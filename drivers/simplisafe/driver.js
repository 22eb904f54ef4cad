"use strict";
// SimpliSafe alarm systems through the API of the vendor's own app. An access token comes from the
// stored refresh token (JSON to /oauth/token on the auth host, with the app's public client id);
// the system is read and armed under /v1/ss3/subscriptions/{sid}. SimpliSafe hands out a new
// refresh token with each renewal; the newest is the one used next. Polls begin one period after
// the start.

const AUTH_HOST = "https://auth.simplisafe.com";
const API_HOST = "https://api.simplisafe.com";
const CLIENT_ID = "69qES1fDvGB00lqFco5EPMKvuqux3jZ4";
const POLL_MS = 60000;
const REQUEST_TIMEOUT_MS = 15000;
const MAX_REPLY_BYTES = 512 * 1024;
// A 429 without a usable Retry-After pauses readings this long; a longer ask is cut to the cap.
const DEFAULT_RETRY_AFTER_S = 60;
const MAX_RETRY_AFTER_S = 3600;
const ARM_STATES = { armAway: "away", armHome: "home", disarm: "off" };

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

function create(ctx) {
  const settings = ctx.config.settings || {};
  const systemId = text(settings.systemId).trim();
  let refreshToken = text(settings.refreshToken);
  let accessToken = "";
  let renewing = null; // the token request under way
  let userId = null; // learned from /api/authCheck by discoverSystems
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
    const reply = await send(AUTH_HOST + "/oauth/token", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ grant_type: "refresh_token", client_id: CLIENT_ID, refresh_token: refreshToken }),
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
    ctx.log(`Rate limited by SimpliSafe: readings pause for ${seconds} s`);
  }

  // An authorised request under /v1: the reply's JSON, or null when no token can be had.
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
    if (reply.json === undefined) throw new Error("reply is not JSON");
    return reply.json;
  }

  function systemPath(rest) {
    if (systemId === "") throw new Error("systemId is not set");
    return "/ss3/subscriptions/" + encodeURIComponent(systemId) + rest;
  }

  // ---- readings

  async function refresh() {
    if (rateLimited || systemId === "") return;
    if (reading) {
      readAgain = true;
      return;
    }
    reading = true;
    try {
      const reply = await api("GET", systemPath("/state"));
      if (reply && typeof reply === "object" && reply.state !== undefined && reply.state !== null)
        ctx.setState("system.state", reply.state);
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

  // ---- commands

  for (const [id, word] of Object.entries(ARM_STATES)) {
    ctx.onAction(id, async () => {
      try {
        await api("POST", systemPath("/state/" + word));
      } catch (e) {
        ctx.log(`${word} failed: ` + failureText(e));
        return;
      }
      await refresh();
    });
  }

  ctx.onAction("discoverSystems", async () => {
    try {
      const check = await api("GET", "/api/authCheck");
      if (!check) return;
      if (check.userId === undefined || check.userId === null || text(check.userId) === "") throw new Error("authCheck gave no userId");
      userId = text(check.userId);
      const reply = await api("GET", "/users/" + encodeURIComponent(userId) + "/subscriptions?activeOnly=true");
      if (!reply) return;
      const subscriptions = Array.isArray(reply.subscriptions) ? reply.subscriptions : [];
      const list = subscriptions
        .filter((s) => s && typeof s === "object")
        .map((s) => ({ id: s.sid, name: s.location && s.location.system ? s.location.system.serial : undefined }));
      ctx.setState("discovery.systems", JSON.stringify(list));
    } catch (e) {
      ctx.log("discoverSystems failed: " + failureText(e));
    }
  });
  ctx.onAction("refresh", () => refresh());

  return {
    onConnect() {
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
