"use strict";
// Netatmo weather station through the Netatmo Connect API. An access token comes from the stored
// refresh token (a form to /oauth2/token with the app's client id and secret), then
// /api/getstationsdata is read with it as a Bearer token. Netatmo hands out a new refresh token
// with each renewal and retires the old one, so the newest is the one used next.

const API_HOST = "https://api.netatmo.com";
const POLL_MS = 300000;
const REQUEST_TIMEOUT_MS = 15000;
const MAX_REPLY_BYTES = 1024 * 1024; // a station with many modules stays far below this
// A 429 without a usable Retry-After pauses readings this long; a longer ask is cut to the cap.
const DEFAULT_RETRY_AFTER_S = 60;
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

// The reply's JSON, or undefined when it is empty or no JSON.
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
  const moduleId = text(settings.moduleId).trim();
  let refreshToken = text(settings.refreshToken);
  let accessToken = "";
  let renewing = null; // the token request under way
  let poll = null;
  let reading = false;
  let rateLimited = null; // the timer that ends a pause asked for by a 429

  // ---- requests

  // One request with a time limit; the reply is read whole (up to the cap) before it is used.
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
    const form = new URLSearchParams({
      grant_type: "refresh_token",
      refresh_token: refreshToken,
      client_id: text(settings.clientId),
      client_secret: text(settings.clientSecret),
    });
    const reply = await send(API_HOST + "/oauth2/token", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: form.toString(),
    });
    const body = reply.json && typeof reply.json === "object" ? reply.json : {};
    if (reply.status < 200 || reply.status > 299 || typeof body.access_token !== "string" || body.access_token === "") {
      accessToken = "";
      ctx.log("Token refresh failed: " + text(body.error || reply.status));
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
    ctx.log(`Rate limited by Netatmo: readings pause for ${seconds} s`);
  }

  // An authorised GET under /api: the reply's JSON, or null when no token can be had.
  async function api(path) {
    if (accessToken === "" && !(await renewToken())) return null;
    const request = () => send(API_HOST + "/api" + path, { method: "GET", headers: { Authorization: "Bearer " + accessToken } });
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

  // ---- readings

  function setNumber(id, value) {
    if (typeof value === "number" && Number.isFinite(value)) ctx.setState(id, value);
  }

  async function refresh() {
    if (reading || rateLimited) return;
    reading = true;
    try {
      const data = await api("/getstationsdata");
      if (!data) return;
      const devices = data.body && Array.isArray(data.body.devices) ? data.body.devices : [];
      const device = devices[0];
      if (!device || typeof device !== "object") return;
      let source = device;
      if (moduleId !== "") {
        const modules = Array.isArray(device.modules) ? device.modules : [];
        source = modules.find((m) => m && typeof m === "object" && m._id === moduleId);
        if (!source) return;
      }
      const dash = source.dashboard_data && typeof source.dashboard_data === "object" ? source.dashboard_data : {};
      setNumber("sensor.temperature", dash.Temperature);
      setNumber("sensor.humidity", dash.Humidity);
      setNumber("sensor.co2", dash.CO2);
    } catch (e) {
      ctx.log("Refresh failed: " + failureText(e));
    } finally {
      reading = false;
    }
  }

  ctx.onAction("refresh", () => refresh());

  return {
    onConnect() {
      refresh();
      poll = ctx.clock.every(POLL_MS, refresh);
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
