"use strict";
// Google Nest thermostats through the Smart Device Management API. An access token comes from the
// stored refresh token (a form to /oauth2/v4/token on Google's OAuth host with the client id and
// secret); devices are read under /v1/enterprises/{projectId} and told what to do with
// :executeCommand. Should Google hand out a new refresh token, that one is used next.

const OAUTH_HOST = "https://www.googleapis.com";
const SDM_HOST = "https://smartdevicemanagement.googleapis.com";
const POLL_MS = 60000;
const REQUEST_TIMEOUT_MS = 15000;
const MAX_REPLY_BYTES = 512 * 1024;
// A 429 without a usable Retry-After pauses readings this long; a longer ask is cut to the cap.
const DEFAULT_RETRY_AFTER_S = 60;
const MAX_RETRY_AFTER_S = 3600;

const SET_MODE = "sdm.devices.commands.ThermostatMode.SetMode";
const SET_HEAT = "sdm.devices.commands.ThermostatTemperatureSetpoint.SetHeat";
const SET_COOL = "sdm.devices.commands.ThermostatTemperatureSetpoint.SetCool";
const TEMPERATURE_TRAIT = "sdm.devices.traits.Temperature";
const MODE_TRAIT = "sdm.devices.traits.ThermostatMode";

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

function celsius(params) {
  const value = typeof params.value === "string" && params.value.trim() !== "" ? Number(params.value) : params.value;
  if (typeof value !== "number" || !Number.isFinite(value)) throw new Error("value must be a number");
  return value;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const projectId = text(settings.projectId).trim();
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
    const form = new URLSearchParams({
      grant_type: "refresh_token",
      refresh_token: refreshToken,
      client_id: text(settings.clientId),
      client_secret: text(settings.clientSecret),
    });
    const reply = await send(OAUTH_HOST + "/oauth2/v4/token", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: form.toString(),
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
    ctx.log(`Rate limited by Google: readings pause for ${seconds} s`);
  }

  // An authorised request under the project: the reply's JSON, or null (no token, a 204).
  async function api(method, path, body) {
    if (projectId === "") throw new Error("projectId is not set");
    if (accessToken === "" && !(await renewToken())) return null;
    const request = () => {
      const init = { method, headers: { Authorization: "Bearer " + accessToken, "Content-Type": "application/json" } };
      if (body !== undefined) init.body = JSON.stringify(body);
      return send(SDM_HOST + "/v1/enterprises/" + encodeURIComponent(projectId) + path, init);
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

  // ---- readings

  async function refresh() {
    if (rateLimited || projectId === "" || deviceId === "") return;
    if (reading) {
      readAgain = true;
      return;
    }
    reading = true;
    try {
      const device = await api("GET", "/devices/" + encodeURIComponent(deviceId));
      const traits = device && device.traits && typeof device.traits === "object" ? device.traits : null;
      if (!traits) return;
      const temperature = traits[TEMPERATURE_TRAIT];
      if (temperature && typeof temperature.ambientTemperatureCelsius === "number")
        ctx.setState("climate.currentTemp", temperature.ambientTemperatureCelsius);
      const mode = traits[MODE_TRAIT];
      if (mode && typeof mode.mode === "string") ctx.setState("climate.mode", mode.mode);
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

  function command(id, name, paramsOf) {
    ctx.onAction(id, async (params) => {
      try {
        if (deviceId === "") throw new Error("deviceId is not set");
        await api("POST", "/devices/" + encodeURIComponent(deviceId) + ":executeCommand", { command: name, params: paramsOf(params) });
      } catch (e) {
        ctx.log(`${name} failed: ` + failureText(e));
        return;
      }
      await refresh();
    });
  }

  command("setMode", SET_MODE, (params) => {
    const mode = text(params.mode).trim();
    if (mode === "") throw new Error("mode is empty");
    return { mode };
  });
  command("setHeatSetpoint", SET_HEAT, (params) => ({ heatCelsius: celsius(params) }));
  command("setCoolSetpoint", SET_COOL, (params) => ({ coolCelsius: celsius(params) }));

  ctx.onAction("discoverDevices", async () => {
    try {
      const reply = await api("GET", "/devices");
      if (!reply) return;
      const devices = Array.isArray(reply.devices) ? reply.devices : [];
      const list = devices
        .filter((d) => d && typeof d === "object")
        .map((d) => ({ id: text(d.name).split("/").pop(), type: d.type }));
      ctx.setState("discovery.devices", JSON.stringify(list));
    } catch (e) {
      ctx.log("discoverDevices failed: " + failureText(e));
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
