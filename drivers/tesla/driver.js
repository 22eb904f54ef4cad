"use strict";
// Tesla vehicles through the owner API. An access token comes from the stored refresh token (JSON
// to /oauth2/v3/token on Tesla's auth host, client id "ownerapi"); the vehicle is read and told
// what to do under /api/1/vehicles/{id}. Tesla retires a refresh token once it has handed out a new
// one, so the newest is the one used next. A sleeping car answers reads with 408 until woken, and
// polls do not wake it: the first poll comes one period after the start.

const AUTH_HOST = "https://auth.tesla.com";
const OWNER_API_HOST = "https://owner-api.teslamotors.com";
const CLIENT_ID = "ownerapi";
const POLL_MS = 300000;
const WAKE_ATTEMPTS = 10;
const WAKE_PAUSE_MS = 2000;
const REQUEST_TIMEOUT_MS = 20000;
const MAX_REPLY_BYTES = 1024 * 1024; // vehicle_data is tens of kilobytes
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

function chargeLimit(params) {
  const value = typeof params.value === "string" && params.value.trim() !== "" ? Number(params.value) : params.value;
  if (typeof value !== "number" || !Number.isFinite(value)) throw new Error("value must be a number from 50 to 100");
  return Math.min(100, Math.max(50, Math.round(value)));
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const vehicleId = text(settings.vehicleId).trim();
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
    const reply = await send(AUTH_HOST + "/oauth2/v3/token", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({
        grant_type: "refresh_token",
        client_id: CLIENT_ID,
        refresh_token: refreshToken,
        scope: "openid email offline_access",
      }),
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
    ctx.log(`Rate limited by Tesla: readings pause for ${seconds} s`);
  }

  // An authorised request under /api/1: the reply's JSON, or null when no token can be had.
  async function api(method, path, body) {
    if (accessToken === "" && !(await renewToken())) return null;
    const request = () => {
      const init = { method, headers: { Authorization: "Bearer " + accessToken, "Content-Type": "application/json" } };
      if (body !== undefined) init.body = JSON.stringify(body);
      return send(OWNER_API_HOST + "/api/1" + path, init);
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

  function vehiclePath(rest) {
    if (vehicleId === "") throw new Error("vehicleId is not set");
    return "/vehicles/" + encodeURIComponent(vehicleId) + rest;
  }

  // ---- readings

  async function refresh() {
    if (rateLimited || vehicleId === "") return;
    if (reading) {
      readAgain = true;
      return;
    }
    reading = true;
    try {
      const reply = await api("GET", vehiclePath("/vehicle_data"));
      const data = reply && reply.response && typeof reply.response === "object" ? reply.response : null;
      if (!data) return;
      const vehicleState = data.vehicle_state && typeof data.vehicle_state === "object" ? data.vehicle_state : null;
      if (vehicleState && vehicleState.locked !== undefined) ctx.setState("vehicle.locked", Boolean(vehicleState.locked));
      const charge = data.charge_state && typeof data.charge_state === "object" ? data.charge_state : null;
      if (charge && typeof charge.battery_level === "number") ctx.setState("vehicle.batteryLevel", charge.battery_level);
      if (charge && typeof charge.charging_state === "string") ctx.setState("vehicle.chargingState", charge.charging_state);
    } catch (e) {
      ctx.log("Refresh failed (vehicle may be asleep - run wake first): " + failureText(e));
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

  function command(id, name, options = {}) {
    ctx.onAction(id, async (params) => {
      try {
        const body = options.body ? options.body(params) : undefined;
        await api("POST", vehiclePath("/command/" + name), body);
      } catch (e) {
        ctx.log(`${name} failed: ` + failureText(e));
        return;
      }
      if (options.thenRefresh) await refresh();
    });
  }

  command("lock", "door_lock", { thenRefresh: true });
  command("unlock", "door_unlock", { thenRefresh: true });
  command("startCharging", "charge_start");
  command("stopCharging", "charge_stop");
  command("setChargeLimit", "set_charge_limit", { body: (params) => ({ percent: chargeLimit(params) }) });
  command("honkHorn", "honk_horn");
  command("flashLights", "flash_lights");

  const pause = (ms) => new Promise((resolve) => ctx.clock.after(ms, resolve));

  ctx.onAction("wake", async () => {
    try {
      for (let attempt = 1; attempt <= WAKE_ATTEMPTS; attempt++) {
        const reply = await api("POST", vehiclePath("/wake_up"));
        if (!reply) return;
        if (reply.response && reply.response.state === "online") return;
        if (attempt < WAKE_ATTEMPTS) await pause(WAKE_PAUSE_MS);
      }
      ctx.log("Vehicle did not wake within the retry window");
    } catch (e) {
      ctx.log("wake failed: " + failureText(e));
    }
  });

  ctx.onAction("discoverVehicles", async () => {
    try {
      const reply = await api("GET", "/vehicles");
      if (!reply) return;
      const vehicles = Array.isArray(reply.response) ? reply.response : [];
      const list = vehicles
        .filter((v) => v && typeof v === "object")
        .map((v) => ({ id: v.id_s, name: v.display_name, vin: v.vin }));
      ctx.setState("discovery.vehicles", JSON.stringify(list));
    } catch (e) {
      ctx.log("discoverVehicles failed: " + failureText(e));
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
