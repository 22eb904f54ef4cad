"use strict";
// eero mesh Wi-Fi networks through the vendor's cloud, the way the eero app signs in: POST /login
// with the phone number or e-mail gives a user token at once and has eero send a code; POST
// /login/verify with that code, the token sent as the cookie "s", makes the token good for the
// account's networks. The poll counts the network's connected clients. The session lives until
// the stop: both steps are repeated after every start.

const API = "https://api-user.e2ro.com/2.2";
const POLL_MS = 60000;
// The cloud may take the connection and never answer: no call waits longer than this.
const REQUEST_TIME_LIMIT_MS = 15000;
// A busy network's client list runs to some hundreds of kilobytes: a longer reply is refused.
const MAX_REPLY_BYTES = 2 * 1024 * 1024;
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

function create(ctx) {
  const settings = ctx.config.settings || {};
  const loginIdentifier = text(settings.loginIdentifier).trim();
  const networkId = text(settings.networkId).trim();
  const clientMac = text(settings.clientMac).trim().toLowerCase();
  let token = "";
  let pollTimer = null;
  let polling = false;

  // Neither the token nor the code goes into a log line.
  function hide(shown) {
    let s = String(shown);
    for (const secret of [token, text(settings.verificationCode)]) if (secret) s = s.split(secret).join("***");
    return s.length > MAX_LOGGED_CHARS ? s.slice(0, MAX_LOGGED_CHARS) + "..." : s;
  }

  function cookie() {
    return { Cookie: "s=" + token };
  }

  // ---- sign-in in two steps

  async function login() {
    token = "";
    try {
      const reply = await send(ctx, "POST", API + "/login", {}, { login: loginIdentifier });
      const data = reply.json && typeof reply.json === "object" && reply.json.data && typeof reply.json.data === "object" ? reply.json.data : {};
      if (typeof data.user_token !== "string" || data.user_token === "") {
        ctx.log("Login failed: " + hide(reply.json !== null ? JSON.stringify(reply.json) : reply.text));
        return;
      }
      token = data.user_token;
      ctx.log("Verification code sent - fill in verificationCode and run completeLogin");
      ctx.emitEvent("verificationRequired", {});
    } catch (e) {
      ctx.log("login failed: " + hide(describe(e)));
    }
  }

  async function completeLogin() {
    if (!token) {
      ctx.log("No login in progress - run login first");
      return;
    }
    try {
      const reply = await send(ctx, "POST", API + "/login/verify", cookie(), { code: text(settings.verificationCode).trim() });
      if (reply.ok) ctx.log("Logged in");
      else ctx.log("Verification failed: HTTP " + reply.status);
    } catch (e) {
      ctx.log("completeLogin failed: " + hide(describe(e)));
    }
  }

  // ---- clients

  async function poll() {
    if (!token || !networkId || polling) return;
    polling = true;
    try {
      const reply = await send(ctx, "GET", API + "/networks/" + encodeURIComponent(networkId) + "/devices", cookie());
      if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
      const data = reply.json && typeof reply.json === "object" && Array.isArray(reply.json.data) ? reply.json.data : [];
      const connected = data.filter((d) => d && typeof d === "object" && d.connected === true);
      ctx.setState("clients.count", connected.length);
      if (clientMac) ctx.setState("client.online", connected.some((d) => text(d.mac).toLowerCase() === clientMac));
    } catch (e) {
      ctx.log("Refresh failed: " + hide(describe(e)));
    } finally {
      polling = false;
    }
  }

  ctx.onAction("login", () => login());
  ctx.onAction("completeLogin", () => completeLogin());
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
