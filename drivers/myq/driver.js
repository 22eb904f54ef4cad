"use strict";
// MyQ garage door openers through the vendor's cloud, the way the MyQ app signs in: POST /login
// with the account's e-mail and password gives a SecurityToken, and GET /accounts the account
// whose devices are read and commanded. Every call carries the app's MyQApplicationId and, once
// known, the SecurityToken. The session lives until the stop: the installer runs "login" after
// every start.

const API = "https://api.myqdevice.com/api/v5.1";
// The application id that the vendor's app sends.
const APPLICATION_ID = "Qe3T/pLx8ZcR2vNm+Wd7KsYb4GhJ0aUf9iOt6nMq1rXyE5lVkBz/oCw3PjHgSu2D";
const POLL_MS = 60000;
// The cloud may take the connection and never answer: no call waits longer than this.
const REQUEST_TIME_LIMIT_MS = 15000;
// An account's device list is some tens of kilobytes: a longer reply is refused rather than held.
const MAX_REPLY_BYTES = 512 * 1024;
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

function itemsOf(reply) {
  return reply && typeof reply === "object" && Array.isArray(reply.items) ? reply.items.filter((i) => i && typeof i === "object") : [];
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const email = text(settings.email);
  const password = text(settings.password);
  const deviceId = text(settings.deviceId).trim();
  let token = "";
  let accountId = "";
  let pollTimer = null;
  let polling = false;

  // Neither the password nor the token goes into a log line.
  function hide(value) {
    let s = String(value);
    for (const secret of [password, token]) if (secret) s = s.split(secret).join("***");
    return s.length > MAX_LOGGED_CHARS ? s.slice(0, MAX_LOGGED_CHARS) + "..." : s;
  }

  function headers() {
    const h = { MyQApplicationId: APPLICATION_ID };
    if (token) h.SecurityToken = token;
    return h;
  }

  async function call(method, path, body) {
    const reply = await send(ctx, method, API + path, headers(), body);
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
    return reply.json;
  }

  function accountPath() {
    return "/accounts/" + encodeURIComponent(accountId);
  }

  // ---- sign-in: the token, then the account

  async function login() {
    token = "";
    accountId = "";
    try {
      const reply = await send(ctx, "POST", API + "/login", headers(), { username: email, password });
      const found = reply.json && typeof reply.json === "object" ? reply.json.SecurityToken : undefined;
      if (!reply.ok || typeof found !== "string" || found === "") {
        ctx.log("Login failed: " + hide(reply.json !== null ? JSON.stringify(reply.json) : reply.text));
        return;
      }
      token = found;
      const accounts = await call("GET", "/accounts");
      const first = accounts && Array.isArray(accounts.Accounts) ? accounts.Accounts[0] : undefined;
      const id = first && typeof first === "object" ? first.Id : undefined;
      if (id === undefined || id === null || id === "") {
        ctx.log("Login failed: " + hide(JSON.stringify(accounts)));
        return;
      }
      accountId = String(id);
      ctx.log("Logged in");
    } catch (e) {
      ctx.log("Login failed: " + hide(describe(e)));
    }
  }

  // ---- doors

  async function poll() {
    if (!token || !accountId || !deviceId || polling) return;
    polling = true;
    try {
      const items = itemsOf(await call("GET", accountPath() + "/devices"));
      const door = items.find((i) => text(i.serial_number) === deviceId || text(i.device_id) === deviceId);
      if (door && door.state && typeof door.state === "object" && door.state.door_state !== undefined)
        ctx.setState("door.state", door.state.door_state);
    } catch (e) {
      ctx.log("Refresh failed: " + hide(describe(e)));
    } finally {
      polling = false;
    }
  }

  async function command(action) {
    if (!token || !accountId) {
      ctx.log("Not logged in - run login first");
      return;
    }
    try {
      if (!deviceId) throw new Error("deviceId is not set");
      await call("PUT", accountPath() + "/devices/" + encodeURIComponent(deviceId) + "/actions", { action_type: action });
    } catch (e) {
      ctx.log(`${action} failed: ` + hide(describe(e)));
    }
  }

  async function discover() {
    if (!token || !accountId) {
      ctx.log("Not logged in - run login first");
      return;
    }
    try {
      const doors = itemsOf(await call("GET", accountPath() + "/devices"))
        .filter((i) => i.device_family === "garagedoor")
        .map((i) => ({ id: i.serial_number, name: i.name }));
      ctx.setState("discovery.devices", JSON.stringify(doors));
    } catch (e) {
      ctx.log("Discovery failed: " + hide(describe(e)));
    }
  }

  ctx.onAction("login", () => login());
  ctx.onAction("open", () => command("open"));
  ctx.onAction("close", () => command("close"));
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
