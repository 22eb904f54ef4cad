"use strict";
// August smart locks through the vendor's cloud, the way the August app signs in: POST /session
// with the identifier ("phone:..." or "email:...") and password gives an access token in the
// reply's x-august-access-token header; /validation/{phone|email} has August send a code, and
// /validate/{phone|email} with that code, then /session again, confirms the token. Every call
// carries the app's API key. The session lives until the stop: the steps are repeated after
// every start.

const API = "https://api-production.august.com";
// The API key that the vendor's app sends.
const API_KEY = "c2a85e14-6b3f-4e97-8d0c-5f3b9a27e6c1";
const INSTALL_ID = "vorn";
const POLL_MS = 60000;
const LOCKED = "kAugLockState_Locked";
// The cloud may take the connection and never answer: no call waits longer than this.
const REQUEST_TIME_LIMIT_MS = 15000;
// A lock list or status is a few kilobytes: a longer reply is refused rather than held.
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
  const identifier = text(settings.identifier).trim();
  const password = text(settings.password);
  const lockId = text(settings.lockId).trim();
  // "phone:+15551234567" asks for the code by text message, anything else by e-mail; the value
  // is what lies between the first and the second ":".
  const channel = identifier.startsWith("phone:") ? "phone" : "email";
  const pieces = identifier.split(":");
  const value = pieces.length > 1 ? pieces[1] : undefined;
  let token = "";
  let pollTimer = null;
  let polling = false;

  // Neither the password, the code nor the token goes into a log line.
  function hide(shown) {
    let s = String(shown);
    for (const secret of [password, token, text(settings.verificationCode)]) if (secret) s = s.split(secret).join("***");
    return s.length > MAX_LOGGED_CHARS ? s.slice(0, MAX_LOGGED_CHARS) + "..." : s;
  }

  function headers() {
    const h = { "x-august-api-key": API_KEY, "x-kease-api-key": API_KEY };
    if (token) h["x-august-access-token"] = token;
    return h;
  }

  async function call(method, path, body) {
    const reply = await send(ctx, method, API + path, headers(), body);
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
    return reply;
  }

  // A new session: the token from the reply's header, or "" when there is none.
  async function session() {
    const reply = await send(ctx, "POST", API + "/session", headers(), { identifier, password, installId: INSTALL_ID });
    const found = reply.headers.get("x-august-access-token");
    return found ? found : "";
  }

  // ---- sign-in in two steps

  async function login() {
    token = "";
    try {
      token = await session();
      if (!token) throw new Error("no access token in the reply");
      await call("POST", "/validation/" + channel, value === undefined ? {} : { value });
      ctx.log("Verification code sent - fill in verificationCode and run completeLogin");
      ctx.emitEvent("verificationRequired", {});
    } catch (e) {
      ctx.log("login failed: " + hide(describe(e)));
    }
  }

  async function completeLogin() {
    try {
      const code = text(settings.verificationCode).trim();
      const body = value === undefined ? { code } : { value, code };
      // A refused code leaves the session unconfirmed: the new token would not open the locks.
      const validated = await send(ctx, "POST", API + "/validate/" + channel, headers(), body);
      const confirmed = validated.ok ? await session() : "";
      if (!confirmed) {
        ctx.log("Login not confirmed - check the verification code");
        return;
      }
      token = confirmed;
      ctx.log("Logged in");
      ctx.emitEvent("loggedIn", {});
    } catch (e) {
      ctx.log("completeLogin failed: " + hide(describe(e)));
    }
  }

  // ---- locks

  async function poll() {
    if (!token || !lockId || polling) return;
    polling = true;
    try {
      const reply = await call("GET", "/locks/" + encodeURIComponent(lockId) + "/status");
      const status = reply.json && typeof reply.json === "object" ? reply.json.status : undefined;
      if (status !== undefined && status !== null) ctx.setState("lock.locked", status === LOCKED);
    } catch (e) {
      ctx.log("Refresh failed: " + hide(describe(e)));
    } finally {
      polling = false;
    }
  }

  async function operate(what) {
    try {
      if (!token) throw new Error("not logged in - run login first");
      if (!lockId) throw new Error("lockId is not set");
      await call("PUT", "/remoteoperate/" + encodeURIComponent(lockId) + "/" + what);
    } catch (e) {
      ctx.log(`${what} failed: ` + hide(describe(e)));
      return;
    }
    await poll();
  }

  async function discover() {
    try {
      if (!token) throw new Error("not logged in - run login first");
      const reply = await call("GET", "/users/locks/mine");
      const locks = reply.json && typeof reply.json === "object" && !Array.isArray(reply.json) ? reply.json : {};
      const list = Object.keys(locks).map((id) => ({
        id,
        name: locks[id] && typeof locks[id] === "object" ? locks[id].LockName : undefined,
      }));
      ctx.setState("discovery.locks", JSON.stringify(list));
    } catch (e) {
      ctx.log("discoverLocks failed: " + hide(describe(e)));
    }
  }

  ctx.onAction("login", () => login());
  ctx.onAction("completeLogin", () => completeLogin());
  ctx.onAction("lock", () => operate("lock"));
  ctx.onAction("unlock", () => operate("unlock"));
  ctx.onAction("discoverLocks", () => discover());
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
