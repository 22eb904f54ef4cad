"use strict";
// Resideo / Honeywell Home thermostats through the Honeywell Home API. An access token comes from
// the stored refresh token (a form to /oauth2/token, the consumer key and secret as HTTP Basic);
// the thermostat is one resource, /v2/devices/thermostats/{deviceId}?apikey=...&locationId=...,
// read with GET and changed with a POST of its whole set of changeable values. Honeywell may hand
// out a new refresh token with a renewal; the newest is the one used next.

const API_HOST = "https://api.honeywell.com";
const POLL_MS = 300000;
const REQUEST_TIMEOUT_MS = 15000;
const MAX_REPLY_BYTES = 256 * 1024;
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

function jsonOf(bytes) {
  if (bytes.length === 0) return undefined;
  try {
    return JSON.parse(bytes.toString("utf8"));
  } catch (e) {
    return undefined;
  }
}

function setpoint(params) {
  const value = typeof params.value === "string" && params.value.trim() !== "" ? Number(params.value) : params.value;
  if (typeof value !== "number" || !Number.isFinite(value)) throw new Error("value must be a number");
  return value;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const consumerKey = text(settings.consumerKey);
  const locationId = text(settings.locationId).trim();
  const deviceId = text(settings.deviceId).trim();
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
    const basic = Buffer.from(consumerKey + ":" + text(settings.consumerSecret)).toString("base64");
    const reply = await send(API_HOST + "/oauth2/token", {
      method: "POST",
      headers: { Authorization: "Basic " + basic, "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({ grant_type: "refresh_token", refresh_token: refreshToken }).toString(),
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
    ctx.log(`Rate limited by Honeywell Home: readings pause for ${seconds} s`);
  }

  // An authorised request under /v2: the reply's JSON, or null (no token, or a 204).
  async function api(method, path, body) {
    if (accessToken === "" && !(await renewToken())) return null;
    const request = () => {
      const init = { method, headers: { Authorization: "Bearer " + accessToken, "Content-Type": "application/json" } };
      if (body !== undefined) init.body = JSON.stringify(body);
      return send(API_HOST + "/v2" + path, init);
    };
    let reply = await request();
    if (reply.status === 401) {
      if (!(await renewToken())) return null;
      reply = await request();
    }
    if (reply.status === 429) pauseForRateLimit(reply);
    if (reply.status < 200 || reply.status > 299) throw new Error(`HTTP ${reply.status}`);
    if (reply.status === 204 || reply.json === undefined) return null;
    return reply.json;
  }

  function thermostatPath() {
    return (
      "/devices/thermostats/" + encodeURIComponent(deviceId) +
      "?apikey=" + encodeURIComponent(consumerKey) + "&locationId=" + encodeURIComponent(locationId)
    );
  }

  // ---- readings

  function changeable(thermostat) {
    return thermostat && typeof thermostat.changeableValues === "object" && thermostat.changeableValues ? thermostat.changeableValues : {};
  }

  async function refresh() {
    if (rateLimited || deviceId === "" || locationId === "") return;
    if (reading) {
      readAgain = true;
      return;
    }
    reading = true;
    try {
      const thermostat = await api("GET", thermostatPath());
      if (!thermostat || typeof thermostat !== "object") return;
      const values = changeable(thermostat);
      if (typeof thermostat.indoorTemperature === "number") ctx.setState("climate.currentTemp", thermostat.indoorTemperature);
      if (typeof values.mode === "string") ctx.setState("climate.mode", values.mode);
      if (typeof values.heatSetpoint === "number") ctx.setState("climate.heatSetpoint", values.heatSetpoint);
      if (typeof values.coolSetpoint === "number") ctx.setState("climate.coolSetpoint", values.coolSetpoint);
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

  // ---- commands: the thermostat takes its changeable values whole, so the others are sent as read

  async function change(override) {
    try {
      if (deviceId === "" || locationId === "") throw new Error("locationId and deviceId must be set");
      const current = await api("GET", thermostatPath());
      if (!current || typeof current !== "object") return;
      const values = changeable(current);
      const body = Object.assign(
        { mode: values.mode, heatSetpoint: values.heatSetpoint, coolSetpoint: values.coolSetpoint, thermostatSetpointStatus: "TemporaryHold" },
        override,
      );
      await api("POST", thermostatPath(), body);
    } catch (e) {
      ctx.log("Command failed: " + failureText(e));
      return;
    }
    await refresh();
  }

  ctx.onAction("setMode", (params) => {
    const mode = text(params.mode).trim();
    if (mode === "") {
      ctx.log("Command failed: mode is empty");
      return undefined;
    }
    return change({ mode });
  });
  ctx.onAction("setHeatSetpoint", (params) => {
    try {
      return change({ heatSetpoint: setpoint(params) });
    } catch (e) {
      ctx.log("Command failed: " + e.message);
      return undefined;
    }
  });
  ctx.onAction("setCoolSetpoint", (params) => {
    try {
      return change({ coolSetpoint: setpoint(params) });
    } catch (e) {
      ctx.log("Command failed: " + e.message);
      return undefined;
    }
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
