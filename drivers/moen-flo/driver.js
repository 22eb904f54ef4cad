"use strict";
// Flo by Moen shut-off valves through the vendor's cloud, the way the Flo app signs in: POST
// /users/auth on the version-1 API with the account's e-mail and password gives a token, which
// later calls carry as the Authorization header itself. The valve is read from and set at
// /devices/{deviceId} on the version-2 API. The session lives until the stop: the installer runs
// "login" after every start.

const HOST = "https://api-gw.meetflo.com";
const API_V1 = HOST + "/api/v1";
const API_V2 = HOST + "/api/v2";
const POLL_MS = 60000;
// The cloud may take the connection and never answer: no call waits longer than this.
const REQUEST_TIME_LIMIT_MS = 15000;
// A device's record is some kilobytes: a longer reply is refused rather than held in memory.
const MAX_REPLY_BYTES = 256 * 1024;
// How much of a refused sign-in's reply goes into the log.
const MAX_LOGGED_CHARS = 500;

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
      init.headers["Content-Type"] = "application/json";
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

function create(ctx) {
  const settings = ctx.config.settings || {};
  const email = text(settings.email);
  const password = text(settings.password);
  const deviceId = text(settings.deviceId).trim();
  let token = "";
  let pollTimer = null;
  let polling = false;

  // Neither the password nor the token goes into a log line.
  function hide(value) {
    let s = String(value);
    for (const secret of [password, token]) if (secret) s = s.split(secret).join("***");
    return s.length > MAX_LOGGED_CHARS ? s.slice(0, MAX_LOGGED_CHARS) + "..." : s;
  }

  function devicePath() {
    if (!deviceId) throw new Error("deviceId is not set");
    return API_V2 + "/devices/" + encodeURIComponent(deviceId);
  }

  async function call(method, url, body) {
    const reply = await send(ctx, method, url, { Authorization: token }, body);
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
    return reply.json;
  }

  // ---- sign-in

  async function login() {
    token = "";
    let reply;
    try {
      reply = await send(ctx, "POST", API_V1 + "/users/auth", {}, { username: email, password });
    } catch (e) {
      ctx.log("Login failed: " + hide(describe(e)));
      return;
    }
    const found = reply.json && typeof reply.json === "object" ? reply.json.token : undefined;
    if (typeof found !== "string" || found === "") {
      ctx.log("Login failed: " + hide(reply.json !== null ? JSON.stringify(reply.json) : reply.text));
      return;
    }
    token = found;
    ctx.log("Logged in");
  }

  // ---- valve

  async function poll() {
    if (!token || !deviceId || polling) return;
    polling = true;
    try {
      const device = await call("GET", devicePath());
      if (device && typeof device === "object" && device.valve && typeof device.valve === "object")
        ctx.setState("valve.open", device.valve.lastKnown === "open");
    } catch (e) {
      ctx.log("Refresh failed: " + hide(describe(e)));
    } finally {
      polling = false;
    }
  }

  async function setValve(target) {
    if (!token) {
      ctx.log("Not logged in - run login first");
      return;
    }
    try {
      await call("POST", devicePath(), { valve: { target } });
    } catch (e) {
      ctx.log("setValve failed: " + hide(describe(e)));
      return;
    }
    await poll();
  }

  ctx.onAction("login", () => login());
  ctx.onAction("openValve", () => setValve("open"));
  ctx.onAction("closeValve", () => setValve("closed"));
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
