"use strict";
// Abode alarm panels through the vendor's cloud, the way the Abode app signs in: POST
// /auth2/login with the account's e-mail and password gives a session token, which later calls
// carry in the ABODE_SESSION header. The panel's mode is read from /v1/panel and set with a PUT
// there. The session lives until the stop: the installer runs "login" after every start.

const API = "https://my.goabode.com/api";
const POLL_MS = 60000;
// The cloud may take the connection and never answer: no call waits longer than this.
const REQUEST_TIME_LIMIT_MS = 15000;
// A panel's status is a few kilobytes: a longer reply is refused rather than held in memory.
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

// One call with a JSON body (when given): the status and the reply, parsed when it is JSON.
async function send(ctx, method, path, headers, body) {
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
    const res = await fetch(API + path, init);
    const text = await readReply(res);
    return { status: res.status, ok: res.ok, text, json: parseJson(text) };
  } finally {
    limit.cancel();
  }
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const email = settings.email === undefined || settings.email === null ? "" : String(settings.email);
  const password = settings.password === undefined || settings.password === null ? "" : String(settings.password);
  let token = "";
  let pollTimer = null;
  let polling = false;

  // Neither the password nor the session token goes into a log line.
  function hide(text) {
    let s = String(text);
    for (const secret of [password, token]) if (secret) s = s.split(secret).join("***");
    return s.length > MAX_LOGGED_CHARS ? s.slice(0, MAX_LOGGED_CHARS) + "..." : s;
  }

  async function call(method, path, body) {
    const reply = await send(ctx, method, path, { ABODE_SESSION: token }, body);
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
    return reply.json;
  }

  // ---- sign-in

  async function login() {
    token = "";
    let reply;
    try {
      reply = await send(ctx, "POST", "/auth2/login", {}, { id: email, password });
    } catch (e) {
      ctx.log("Login failed: " + hide(describe(e)));
      return;
    }
    const found = reply.json && typeof reply.json === "object" ? reply.json.token : undefined;
    if (!reply.ok || typeof found !== "string" || found === "") {
      ctx.log("Login failed: " + hide(reply.json !== null ? JSON.stringify(reply.json) : reply.text));
      return;
    }
    token = found;
    ctx.log("Logged in");
  }

  // ---- panel

  async function poll() {
    if (!token || polling) return;
    polling = true;
    try {
      const panel = await call("GET", "/v1/panel");
      if (panel && typeof panel === "object" && panel.mode && typeof panel.mode === "object" && panel.mode.area_1 !== undefined)
        ctx.setState("panel.mode", panel.mode.area_1);
    } catch (e) {
      ctx.log("Refresh failed: " + hide(describe(e)));
    } finally {
      polling = false;
    }
  }

  async function setMode(mode) {
    if (!token) {
      ctx.log("Not logged in - run login first");
      return;
    }
    try {
      await call("PUT", "/v1/panel", { area: "1", mode });
    } catch (e) {
      ctx.log(`${mode} failed: ` + hide(describe(e)));
      return;
    }
    await poll();
  }

  ctx.onAction("login", () => login());
  ctx.onAction("armAway", () => setMode("away"));
  ctx.onAction("armHome", () => setMode("home"));
  ctx.onAction("disarm", () => setMode("standby"));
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
