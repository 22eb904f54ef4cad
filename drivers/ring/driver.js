"use strict";
// Ring doorbells, cameras and chimes through the vendor's cloud, the way the Ring app signs in:
// a password grant at the OAuth host is answered 412 when Ring wants a verification code, which
// it sends to the owner; the same grant repeated with the code in the "2fa-code" header gives the
// access token. API calls carry it as a bearer token. The session lives until the stop: both
// steps are repeated after every start.

const OAUTH_URL = "https://oauth.ring.com/oauth/token";
const API = "https://api.ring.com/clients_api";
// The client id of the vendor's app.
const CLIENT_ID = "lxuo_guyhomrq_oysfqkl";
const POLL_MS = 60000;
// The cloud may take the connection and never answer: no call waits longer than this.
const REQUEST_TIME_LIMIT_MS = 15000;
// A device list is some tens of kilobytes: a longer reply is refused rather than held.
const MAX_REPLY_BYTES = 1024 * 1024;
// How much of a refused sign-in's text goes into the log.
const MAX_LOGGED_CHARS = 500;
const CODE_REQUIRED = 412;

// ---- requests

function describe(error) {
  return error && error.cause ? `${error.message}: ${error.cause.message}` : String((error && error.message) || error);
}

async function readReply(res) {
  if (!res.body) return "";
  const reader = res.body.getReader();
  const parts = [];
  let size = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return Buffer.concat(parts).toString("utf8");
    size += value.length;
    if (size > MAX_REPLY_BYTES) {
      reader.cancel();
      throw new Error(`reply longer than ${MAX_REPLY_BYTES} bytes`);
    }
    parts.push(value);
  }
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return null;
  }
}

// One call with a JSON body (when given): the status, the headers and the reply, parsed when it is JSON.
async function send(ctx, method, url, headers, body) {
  const controller = new AbortController();
  const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
    controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
  );
  try {
    const init = { method, headers: Object.assign({}, headers), signal: controller.signal };
    if (body !== undefined) {
      if (!init.headers["Content-Type"]) init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const res = await fetch(url, init);
    const text = await readReply(res);
    return { status: res.status, ok: res.ok, headers: res.headers, text, json: parseJson(text) };
  } finally {
    limit.cancel();
  }
}

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function listOf(devices, kind) {
  return devices && typeof devices === "object" && Array.isArray(devices[kind]) ? devices[kind].filter((d) => d && typeof d === "object") : [];
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const email = text(settings.email);
  const password = text(settings.password);
  const deviceId = text(settings.deviceId).trim();
  let token = "";
  let codeAwaited = false;
  let pollTimer = null;
  let polling = false;

  // Neither the password, the code nor the token goes into a log line.
  function hide(value) {
    let s = String(value);
    for (const secret of [password, token, text(settings.twoFactorCode)]) if (secret) s = s.split(secret).join("***");
    return s.length > MAX_LOGGED_CHARS ? s.slice(0, MAX_LOGGED_CHARS) + "..." : s;
  }

  // ---- sign-in in two steps. A network failure here ends the action with an error.

  async function grant(extraHeaders) {
    const reply = await send(ctx, "POST", OAUTH_URL, extraHeaders, {
      grant_type: "password",
      username: email,
      password,
      client_id: CLIENT_ID,
      scope: "client",
    });
    if (reply.status === CODE_REQUIRED) {
      codeAwaited = true;
      ctx.log("2FA code required - Ring should have sent one via SMS/email. Fill in twoFactorCode and run completeLogin.");
      ctx.emitEvent("twoFactorRequired", {});
      return;
    }
    const found = reply.json && typeof reply.json === "object" ? reply.json.access_token : undefined;
    if (!reply.ok || typeof found !== "string" || found === "") {
      const description = reply.json && typeof reply.json === "object" ? reply.json.error_description : undefined;
      ctx.log("Login failed: " + hide(description !== undefined && description !== null ? description : reply.status));
      return;
    }
    token = found;
    codeAwaited = false;
    ctx.log("Logged in");
    ctx.emitEvent("loggedIn", {});
  }

  async function login() {
    token = "";
    codeAwaited = false;
    await grant({});
  }

  async function completeLogin() {
    if (!codeAwaited) {
      ctx.log("No login in progress - run login first");
      return;
    }
    await grant({ "2fa-support": "true", "2fa-code": text(settings.twoFactorCode).trim() });
  }

  // ---- devices

  async function api(path) {
    if (!token) throw new Error("not logged in");
    const reply = await send(ctx, "GET", API + path, { Authorization: "Bearer " + token });
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
    return reply.json;
  }

  async function discover() {
    try {
      const devices = await api("/ring_devices");
      const list = [];
      for (const kind of ["doorbots", "stickup_cams", "chimes"])
        for (const d of listOf(devices, kind)) list.push({ id: d.id, name: d.description, kind: d.kind });
      ctx.setState("discovery.devices", JSON.stringify(list));
    } catch (e) {
      ctx.log("discoverDevices failed: " + hide(describe(e)));
    }
  }

  // Chimes have no battery: only doorbells and cameras are read.
  async function poll() {
    if (!token || !deviceId || polling) return;
    polling = true;
    try {
      const devices = await api("/ring_devices");
      const device = listOf(devices, "doorbots")
        .concat(listOf(devices, "stickup_cams"))
        .find((d) => text(d.id) === deviceId);
      if (device && device.battery_life !== undefined && device.battery_life !== null && device.battery_life !== "") {
        const battery = Number(device.battery_life);
        if (Number.isFinite(battery)) ctx.setState("device.battery", battery);
      }
    } catch (e) {
      ctx.log("refresh failed: " + hide(describe(e)));
    } finally {
      polling = false;
    }
  }

  ctx.onAction("login", () => login());
  ctx.onAction("completeLogin", () => completeLogin());
  ctx.onAction("discoverDevices", () => discover());
  ctx.onAction("refresh", () => poll());

  // ---- lifecycle

  return {
    onConnect() {
      pollTimer = ctx.clock.every(POLL_MS, poll);
    },
    onDisconnect() {
      if (pollTimer) pollTimer.cancel();
      pollTimer = null;
    },
  };
}

module.exports = { create };
