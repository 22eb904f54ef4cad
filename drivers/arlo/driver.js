"use strict";
// Arlo cameras through the vendor's cloud, the way the Arlo app signs in: POST /login/v2 with the
// e-mail and password either completes at once or names a second factor; /login/v2/mfa/start
// then has Arlo send a code, and /login/v2/mfa/validate/{factorId} with that code gives the token,
// which calls carry as the Authorization header itself. The session lives until the stop: the
// steps are repeated after every start.

const API = "https://myapi.arlo.com/hmsweb";
const POLL_MS = 300000;
// The cloud may take the connection and never answer: no call waits longer than this.
const REQUEST_TIME_LIMIT_MS = 15000;
// A device list is some tens of kilobytes: a longer reply is refused rather than held.
const MAX_REPLY_BYTES = 1024 * 1024;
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

function dataOf(reply) {
  return reply && typeof reply === "object" && reply.data && typeof reply.data === "object" ? reply.data : {};
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const email = text(settings.email);
  const password = text(settings.password);
  const deviceId = text(settings.deviceId).trim();
  let token = "";
  let factorId = "";
  let pollTimer = null;
  let polling = false;

  // Neither the password, the code nor the token goes into a log line.
  function hide(value) {
    let s = String(value);
    for (const secret of [password, token, text(settings.mfaCode)]) if (secret) s = s.split(secret).join("***");
    return s.length > MAX_LOGGED_CHARS ? s.slice(0, MAX_LOGGED_CHARS) + "..." : s;
  }

  function shown(reply) {
    return hide(reply.json !== null ? JSON.stringify(reply.json) : reply.text);
  }

  // ---- sign-in in two steps

  async function login() {
    token = "";
    factorId = "";
    try {
      const reply = await send(ctx, "POST", API + "/login/v2", {}, { email, password });
      const data = dataOf(reply.json);
      if (data.authCompleted === true && typeof data.token === "string" && data.token !== "") {
        token = data.token;
        ctx.log("Logged in (no MFA required)");
        return;
      }
      if (data.factorId === undefined || data.factorId === null || data.factorId === "") {
        ctx.log("Login failed: " + shown(reply));
        return;
      }
      factorId = String(data.factorId);
      const started = await send(ctx, "POST", API + "/login/v2/mfa/start", {}, { factorId: data.factorId });
      if (!started.ok) throw new Error(`HTTP ${started.status}`);
      ctx.log("MFA code sent - fill in mfaCode and run completeLogin");
      ctx.emitEvent("mfaRequired", {});
    } catch (e) {
      ctx.log("login failed: " + hide(describe(e)));
    }
  }

  async function completeLogin() {
    if (!factorId) {
      ctx.log("No login in progress - run login first");
      return;
    }
    try {
      const reply = await send(ctx, "POST", API + "/login/v2/mfa/validate/" + encodeURIComponent(factorId), {}, {
        code: text(settings.mfaCode).trim(),
      });
      const found = dataOf(reply.json).token;
      if (typeof found !== "string" || found === "") {
        ctx.log("MFA validation failed: " + shown(reply));
        return;
      }
      token = found;
      factorId = "";
      ctx.log("Logged in");
    } catch (e) {
      ctx.log("completeLogin failed: " + hide(describe(e)));
    }
  }

  // ---- devices

  async function devices() {
    const reply = await send(ctx, "GET", API + "/users/devices", { Authorization: token });
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
    const list = reply.json && typeof reply.json === "object" && Array.isArray(reply.json.data) ? reply.json.data : [];
    return list.filter((d) => d && typeof d === "object");
  }

  async function discover() {
    if (!token) {
      ctx.log("Not logged in - run login first");
      return;
    }
    try {
      const list = (await devices()).map((d) => ({ id: d.deviceId, name: d.deviceName, type: d.deviceType }));
      ctx.setState("discovery.devices", JSON.stringify(list));
    } catch (e) {
      ctx.log("discoverDevices failed: " + hide(describe(e)));
    }
  }

  async function poll() {
    if (!token || !deviceId || polling) return;
    polling = true;
    try {
      const camera = (await devices()).find((d) => text(d.deviceId) === deviceId);
      const properties = camera && camera.properties && typeof camera.properties === "object" ? camera.properties : {};
      if (properties.batteryLevel !== undefined && properties.batteryLevel !== null)
        ctx.setState("camera.batteryPercent", properties.batteryLevel);
    } catch (e) {
      ctx.log("Refresh failed: " + hide(describe(e)));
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
