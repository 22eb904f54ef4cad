"use strict";
// Home Connect appliances (Bosch, Siemens, Neff, Gaggenau) through the Home Connect API. An
// access token comes from the stored refresh token (a form to /security/oauth/token with the
// app's client id and secret); the appliance is reached under /api/homeappliances/{haId} with the
// token as Bearer and the vendor's JSON media type. Home Connect hands out a new refresh token
// with each renewal; the newest is the one used next.

const API_HOST = "https://api.home-connect.com";
const MEDIA_TYPE = "application/vnd.bsh.sdk.v1+json";
const POLL_MS = 60000;
const REQUEST_TIMEOUT_MS = 15000;
const MAX_REPLY_BYTES = 512 * 1024;
// Home Connect counts requests per day and answers 429 with Retry-After: polls wait that long.
const DEFAULT_RETRY_AFTER_S = 60;
const MAX_RETRY_AFTER_S = 3600;

const POWER_STATE = "BSH.Common.Setting.PowerState";
const POWER_ON = "BSH.Common.EnumType.PowerState.On";
const POWER_STANDBY = "BSH.Common.EnumType.PowerState.Standby";
const OPERATION_STATE = "BSH.Common.Status.OperationState";
const DOOR_STATE = "BSH.Common.Status.DoorState";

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
  const applianceId = text(settings.applianceId).trim();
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
    const reply = await send(API_HOST + "/security/oauth/token", {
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
    ctx.log(`Rate limited by Home Connect: readings pause for ${seconds} s`);
  }

  // An authorised request under /api/homeappliances: the reply's JSON, or null (no token, a 204).
  async function api(method, path, body) {
    if (accessToken === "" && !(await renewToken())) return null;
    const request = () => {
      const init = { method, headers: { Authorization: "Bearer " + accessToken, "Content-Type": MEDIA_TYPE, Accept: MEDIA_TYPE } };
      if (body !== undefined) init.body = JSON.stringify(body);
      return send(API_HOST + "/api/homeappliances" + path, init);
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

  function appliancePath(rest) {
    if (applianceId === "") throw new Error("applianceId is not set");
    return "/" + encodeURIComponent(applianceId) + rest;
  }

  // ---- readings

  async function refresh() {
    if (rateLimited || applianceId === "") return;
    if (reading) {
      readAgain = true;
      return;
    }
    reading = true;
    try {
      const reply = await api("GET", appliancePath("/status"));
      const status = reply && reply.data && Array.isArray(reply.data.status) ? reply.data.status : null;
      if (!status) return;
      const valueOf = (key) => {
        const item = status.find((s) => s && typeof s === "object" && s.key === key);
        return item ? item.value : undefined;
      };
      const operation = valueOf(OPERATION_STATE);
      const door = valueOf(DOOR_STATE);
      if (operation !== undefined) ctx.setState("appliance.powerState", operation);
      if (door !== undefined) ctx.setState("appliance.doorState", door);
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

  function command(id, run) {
    ctx.onAction(id, async (params) => {
      try {
        await run(params);
      } catch (e) {
        ctx.log(`${id} failed: ` + failureText(e));
        return;
      }
      await refresh();
    });
  }

  const power = (value) => () => api("PUT", appliancePath("/settings/" + POWER_STATE), { data: { key: POWER_STATE, value } });
  command("turnOn", power(POWER_ON));
  command("turnOff", power(POWER_STANDBY));
  command("startProgram", (params) => {
    const programKey = text(params.programKey).trim();
    if (programKey === "") throw new Error("programKey is empty");
    return api("PUT", appliancePath("/programs/active"), { data: { key: programKey } });
  });
  command("stopProgram", () => api("DELETE", appliancePath("/programs/active")));

  ctx.onAction("discoverAppliances", async () => {
    try {
      const reply = await api("GET", "");
      if (!reply) return;
      const found = reply.data && Array.isArray(reply.data.homeappliances) ? reply.data.homeappliances : [];
      const list = found.filter((a) => a && typeof a === "object").map((a) => ({ id: a.haId, name: a.name, type: a.type }));
      ctx.setState("discovery.appliances", JSON.stringify(list));
    } catch (e) {
      ctx.log("discoverAppliances failed: " + failureText(e));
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
