"use strict";
// tado° heating through the tado API. The first authorisation is the OAuth 2.0 device
// authorization grant (RFC 8628): /oauth2/device_authorize gives a code for the user to confirm
// on tado's page, and /oauth2/token is polled until the user has. tado issues a new refresh token
// with every renewal and retires the old one: the newest is used from then on, and it is put in the
// state auth.refreshToken (never in the log) for the user to copy into the refreshToken setting,
// which a driver cannot write. Zones are read and overlaid under /api/v2/homes/{home}/zones/{zone}.

const LOGIN_HOST = "https://login.tado.com";
const API_HOST = "https://my.tado.com";
const DEVICE_CODE_GRANT = "urn:ietf:params:oauth:grant-type:device_code";
const POLL_MS = 60000;
const DEFAULT_DEVICE_POLL_S = 5;
const MIN_DEVICE_POLL_S = 1; // a shorter interval from the service is taken as this
const SLOW_DOWN_STEP_S = 5; // RFC 8628: each "slow_down" adds 5 s to the interval
const MIN_CELSIUS = 5; // tado's heating overlay takes 5-25 °C
const MAX_CELSIUS = 25;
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

function positiveSeconds(value, fallback) {
  const number = Number(value);
  return value !== undefined && value !== null && Number.isFinite(number) && number > 0 ? number : fallback;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const clientId = text(settings.clientId);
  const homeId = text(settings.homeId).trim();
  const zoneId = text(settings.zoneId).trim();
  let refreshToken = text(settings.refreshToken);
  let accessToken = "";
  let renewing = null; // the token request under way
  let poll = null;
  let reading = false;
  let rateLimited = null; // the timer that ends a pause asked for by a 429
  let deviceAuth = null; // the running device-code flow: {code, timer, intervalS, asking}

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

  function postForm(path, fields) {
    return send(LOGIN_HOST + path, {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams(fields).toString(),
    });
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
    const reply = await postForm("/oauth2/token", { grant_type: "refresh_token", refresh_token: refreshToken, client_id: clientId });
    const body = objectOf(reply);
    if (reply.status < 200 || reply.status > 299 || typeof body.access_token !== "string" || body.access_token === "") {
      accessToken = "";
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
    ctx.log(`Rate limited by tado: readings pause for ${seconds} s`);
  }

  // An authorised request under /api/v2: the reply (status and JSON), or null without a token.
  async function call(method, path, body) {
    if (accessToken === "" && !(await renewToken())) return null;
    const request = () => {
      const init = { method, headers: { Authorization: "Bearer " + accessToken } };
      if (body !== undefined) {
        init.headers["Content-Type"] = "application/json";
        init.body = JSON.stringify(body);
      }
      return send(API_HOST + "/api/v2" + path, init);
    };
    let reply = await request();
    if (reply.status === 401) {
      accessToken = "";
      if (!(await renewToken())) return null;
      reply = await request();
    }
    if (reply.status === 429) pauseForRateLimit(reply);
    return reply;
  }

  function zonePath(rest) {
    if (homeId === "" || zoneId === "") throw new Error("homeId and zoneId must be set");
    return "/homes/" + encodeURIComponent(homeId) + "/zones/" + encodeURIComponent(zoneId) + rest;
  }

  // ---- readings

  async function refresh() {
    if (reading || rateLimited || homeId === "" || zoneId === "") return;
    reading = true;
    try {
      const reply = await call("GET", zonePath("/state"));
      if (!reply || reply.status < 200 || reply.status > 299) return;
      const state = objectOf(reply);
      const setting = state.setting && typeof state.setting === "object" ? state.setting : null;
      if (setting) {
        ctx.setState("power", setting.power === "ON");
        if (setting.temperature && typeof setting.temperature.celsius === "number") ctx.setState("targetTemp", setting.temperature.celsius);
      }
      const points = state.sensorDataPoints && typeof state.sensorDataPoints === "object" ? state.sensorDataPoints : {};
      if (points.insideTemperature && typeof points.insideTemperature.celsius === "number")
        ctx.setState("currentTemp", points.insideTemperature.celsius);
    } catch (e) {
      ctx.log("Refresh failed: " + failureText(e));
    } finally {
      reading = false;
    }
  }

  // ---- device authorisation

  function stopDeviceAuth() {
    if (deviceAuth && deviceAuth.timer) deviceAuth.timer.cancel();
    deviceAuth = null;
  }

  function scheduleDeviceAuth(flow) {
    if (flow.timer) flow.timer.cancel();
    flow.timer = ctx.clock.every(flow.intervalS * 1000, () => askForToken(flow));
  }

  async function askForToken(flow) {
    if (flow !== deviceAuth || flow.asking) return;
    flow.asking = true;
    try {
      const reply = await postForm("/oauth2/token", { grant_type: DEVICE_CODE_GRANT, device_code: flow.code, client_id: clientId });
      if (flow !== deviceAuth) return; // a newer start took over meanwhile
      const body = objectOf(reply);
      if (reply.status >= 200 && reply.status <= 299 && typeof body.access_token === "string" && body.access_token !== "") {
        stopDeviceAuth();
        accessToken = body.access_token;
        if (typeof body.refresh_token === "string" && body.refresh_token !== "")
          keepRefreshToken(body.refresh_token, "Authorized - copy the state auth.refreshToken into the refreshToken setting");
        else ctx.log("Authorized");
        ctx.emitEvent("authComplete", {});
        return;
      }
      // RFC 8628: "authorization_pending" asks again, "slow_down" asks less often, anything else ends the flow.
      const error = text(body.error);
      if (error === "slow_down") {
        flow.intervalS += SLOW_DOWN_STEP_S;
        scheduleDeviceAuth(flow);
      } else if (error !== "authorization_pending") {
        stopDeviceAuth();
        ctx.log(`Device authorization ended: ${error || "HTTP " + reply.status} - run startDeviceAuth again`);
      }
    } catch (e) {
      ctx.log("Device auth poll failed: " + failureText(e));
    } finally {
      flow.asking = false;
    }
  }

  ctx.onAction("startDeviceAuth", async () => {
    const reply = await postForm("/oauth2/device_authorize", { client_id: clientId, scope: "offline_access" });
    const body = objectOf(reply);
    if (reply.status < 200 || reply.status > 299 || typeof body.device_code !== "string" || body.device_code === "") {
      ctx.log("Device authorization request failed: " + JSON.stringify(reply.json === undefined ? null : reply.json));
      return;
    }
    const uri = text(body.verification_uri_complete || body.verification_uri);
    ctx.log(`Visit ${uri} and enter code ${text(body.user_code)} to authorize (expires in ${text(body.expires_in)}s)`);
    ctx.emitEvent("authPending", { verificationUri: body.verification_uri, userCode: body.user_code });
    stopDeviceAuth();
    const flow = { code: body.device_code, timer: null, intervalS: Math.max(MIN_DEVICE_POLL_S, positiveSeconds(body.interval, DEFAULT_DEVICE_POLL_S)), asking: false };
    deviceAuth = flow;
    scheduleDeviceAuth(flow);
  });

  // ---- commands

  function command(id, run) {
    ctx.onAction(id, async (params) => {
      try {
        const reply = await run(params);
        if (reply && (reply.status < 200 || reply.status > 299)) throw new Error(`HTTP ${reply.status}`);
      } catch (e) {
        ctx.log(`${id} failed: ` + failureText(e));
      }
    });
  }

  command("setTemperature", (params) => {
    const value = typeof params.celsius === "string" && params.celsius.trim() !== "" ? Number(params.celsius) : params.celsius;
    if (typeof value !== "number" || !Number.isFinite(value)) throw new Error("celsius must be a number");
    const celsius = Math.min(MAX_CELSIUS, Math.max(MIN_CELSIUS, value));
    return call("PUT", zonePath("/overlay"), {
      setting: { type: "HEATING", power: "ON", temperature: { celsius } },
      termination: { typeSkillBasedApp: "MANUAL" },
    });
  });
  command("resumeSchedule", () => call("DELETE", zonePath("/overlay")));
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
      stopDeviceAuth();
      poll = null;
      rateLimited = null;
    },
  };
}

module.exports = { create };
