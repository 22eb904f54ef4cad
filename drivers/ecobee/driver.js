"use strict";
// ecobee thermostats through the ecobee API. The first authorisation is ecobee's PIN flow:
// /authorize gives a PIN for the user to enter in the ecobee web portal and a code that /token
// turns into tokens once the PIN is accepted. ecobee issues a new refresh token with every renewal
// and retires the old one: the newest is used from then on, and it is put in the state
// auth.refreshToken (never in the log) for the user to copy into the refreshToken setting, which
// a driver cannot write. Thermostats are read with GET /1/thermostat?json=... and changed with a
// POST of functions; temperatures travel in tenths of a degree Fahrenheit.

const API_HOST = "https://api.ecobee.com";
const PORTAL = "https://www.ecobee.com/consumerportal/";
const POLL_MS = 300000;
const REQUEST_TIMEOUT_MS = 15000;
const MAX_REPLY_BYTES = 1024 * 1024;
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

function tenths(value, key) {
  const number = typeof value === "string" && value.trim() !== "" ? Number(value) : value;
  if (typeof number !== "number" || !Number.isFinite(number)) throw new Error(`${key} must be a temperature in °F`);
  return Math.round(number * 10);
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const apiKey = text(settings.apiKey);
  const thermostatId = text(settings.thermostatId).trim();
  let refreshToken = text(settings.refreshToken);
  let accessToken = "";
  let renewing = null; // the token request under way
  let pendingCode = ""; // from the last startPinAuth of this run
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

  function objectOf(reply) {
    return reply.json && typeof reply.json === "object" ? reply.json : {};
  }

  // A refresh token the service handed out: used from now on, and shown for the user to keep.
  function keepRefreshToken(token, notice) {
    refreshToken = token;
    ctx.setState("auth.refreshToken", token);
    ctx.log(notice);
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
    const query = new URLSearchParams({ grant_type: "refresh_token", refresh_token: refreshToken, client_id: apiKey });
    const reply = await send(API_HOST + "/token?" + query.toString(), { method: "POST" });
    const body = objectOf(reply);
    if (reply.status < 200 || reply.status > 299 || typeof body.access_token !== "string" || body.access_token === "") {
      accessToken = "";
      ctx.log("Token refresh failed: " + text(body.error_description || reply.status));
      return false;
    }
    accessToken = body.access_token;
    if (typeof body.refresh_token === "string" && body.refresh_token !== "" && body.refresh_token !== refreshToken)
      keepRefreshToken(body.refresh_token, "New refresh token issued: copy the state auth.refreshToken into the refreshToken setting");
    return true;
  }

  function pauseForRateLimit(reply) {
    const seconds = retryAfterSeconds(reply.headers.get("retry-after"));
    if (rateLimited) rateLimited.cancel();
    rateLimited = ctx.clock.after(seconds * 1000, () => {
      rateLimited = null;
    });
    ctx.log(`Rate limited by ecobee: readings pause for ${seconds} s`);
  }

  // An authorised request: the reply's JSON for a 2xx status, else null.
  async function api(method, pathAndQuery, body) {
    if (accessToken === "" && !(await renewToken())) return null;
    const request = () => {
      const init = { method, headers: { Authorization: "Bearer " + accessToken } };
      if (body !== undefined) {
        init.headers["Content-Type"] = "application/json";
        init.body = JSON.stringify(body);
      }
      return send(API_HOST + pathAndQuery, init);
    };
    let reply = await request();
    if (reply.status === 401) {
      accessToken = "";
      if (!(await renewToken())) return null;
      reply = await request();
    }
    if (reply.status === 429) pauseForRateLimit(reply);
    if (reply.status < 200 || reply.status > 299 || reply.json === undefined) return null;
    return reply.json;
  }

  function selection() {
    return thermostatId !== ""
      ? { selectionType: "thermostats", selectionMatch: thermostatId }
      : { selectionType: "registered", selectionMatch: "" };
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
      const request = { selection: Object.assign(selection(), { includeRuntime: true, includeSettings: true }) };
      const reply = await api("GET", "/1/thermostat?json=" + encodeURIComponent(JSON.stringify(request)));
      const list = reply && Array.isArray(reply.thermostatList) ? reply.thermostatList : [];
      const thermostat = list[0];
      if (!thermostat || typeof thermostat !== "object") return;
      const runtime = thermostat.runtime && typeof thermostat.runtime === "object" ? thermostat.runtime : {};
      const thermostatSettings = thermostat.settings && typeof thermostat.settings === "object" ? thermostat.settings : {};
      if (typeof runtime.actualTemperature === "number") ctx.setState("climate.currentTemp", runtime.actualTemperature / 10);
      if (typeof runtime.desiredHeat === "number") ctx.setState("climate.heatSetpoint", runtime.desiredHeat / 10);
      if (typeof runtime.desiredCool === "number") ctx.setState("climate.coolSetpoint", runtime.desiredCool / 10);
      if (typeof thermostatSettings.hvacMode === "string") ctx.setState("climate.hvacMode", thermostatSettings.hvacMode);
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

  // ---- PIN authorisation

  ctx.onAction("startPinAuth", async () => {
    const query = new URLSearchParams({ response_type: "ecobeePin", client_id: apiKey, scope: "smartWrite" });
    const reply = await send(API_HOST + "/authorize?" + query.toString(), { method: "GET" });
    const body = objectOf(reply);
    if (body.ecobeePin === undefined || body.ecobeePin === null || text(body.ecobeePin) === "") {
      ctx.log("PIN request failed: " + JSON.stringify(reply.json === undefined ? null : reply.json));
      return;
    }
    const pin = text(body.ecobeePin);
    pendingCode = text(body.code);
    ctx.setState("auth.pin", pin);
    ctx.emitEvent("pinReady", { pin });
    ctx.log(`Enter this PIN in the ecobee web portal (${PORTAL}) under My Apps -> Add Application: ${pin}`);
  });

  ctx.onAction("completePinAuth", async () => {
    if (pendingCode === "") {
      ctx.log("No pending PIN authorization - run startPinAuth first");
      return;
    }
    const query = new URLSearchParams({ grant_type: "ecobeePin", code: pendingCode, client_id: apiKey });
    const reply = await send(API_HOST + "/token?" + query.toString(), { method: "POST" });
    const body = objectOf(reply);
    if (typeof body.access_token !== "string" || body.access_token === "") {
      const why = body.error_description || JSON.stringify(reply.json === undefined ? null : reply.json);
      ctx.log("Authorization not complete yet: " + text(why));
      return;
    }
    accessToken = body.access_token;
    if (typeof body.refresh_token === "string" && body.refresh_token !== "")
      keepRefreshToken(body.refresh_token, "Authorized. Copy the state auth.refreshToken into the refreshToken setting to keep the authorization across restarts");
    else ctx.log("Authorized");
    ctx.emitEvent("authorized", {});
    await refresh();
  });

  // ---- commands

  async function write(fn) {
    await api("POST", "/1/thermostat", {
      selection: { selectionType: "thermostats", selectionMatch: thermostatId },
      functions: [fn],
    });
    await refresh();
  }

  ctx.onAction("setHold", (params) =>
    write({
      type: "setHold",
      params: { holdType: "nextTransition", heatHoldTemp: tenths(params.heatTemp, "heatTemp"), coolHoldTemp: tenths(params.coolTemp, "coolTemp") },
    }),
  );
  ctx.onAction("resumeProgram", () => write({ type: "resumeProgram", params: { resumeAll: false } }));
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
