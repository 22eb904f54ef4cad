"use strict";
// Tesla Powerwall gateway: its local REST API over HTTPS. POST /login/Basic gives the cookie
// AuthCookie, which every later call carries; a 401 means it expired, and one new login and one
// repeat follow. The gateway serves a self-signed certificate, so this driver (and only its
// requests) accepts it without checking.

const https = require("https");

const POLL_MS = 30000;
const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 256 * 1024;
const DEFAULT_RESERVE = 20;

const agent = new https.Agent({ rejectUnauthorized: false });

function baseUrl(config) {
  const host = String((config.connection && config.connection.host) || "").trim();
  if (!/^[A-Za-z0-9.\-:[\]]+$/.test(host)) throw new Error("host is not set or not a host name");
  return `https://${host}/api`;
}

// One request: resolves with the status, the headers and the body text (at most MAX_REPLY_BYTES).
function request(ctx, method, url, headers, body) {
  return new Promise((resolve, reject) => {
    let settled = false;
    let timer = null;
    const finish = (fn, value) => {
      if (settled) return;
      settled = true;
      if (timer) timer.cancel();
      fn(value);
    };
    const req = https.request(url, { method, headers, agent }, (res) => {
      const parts = [];
      let size = 0;
      res.on("data", (chunk) => {
        size += chunk.length;
        if (size > MAX_REPLY_BYTES) {
          res.destroy();
          finish(reject, new Error(`reply is over ${MAX_REPLY_BYTES} bytes`));
          return;
        }
        parts.push(chunk);
      });
      res.on("end", () =>
        finish(resolve, { status: res.statusCode, headers: res.headers, text: Buffer.concat(parts).toString("utf8") })
      );
      res.on("error", (e) => finish(reject, e));
    });
    req.on("error", (e) => finish(reject, e));
    timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => {
      req.destroy();
      finish(reject, new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`));
    });
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new Error("reply is not JSON");
  }
}

function authCookieOf(headers) {
  const cookies = headers["set-cookie"] || [];
  for (const line of Array.isArray(cookies) ? cookies : [cookies]) {
    const match = /^\s*AuthCookie=([^;]*)/.exec(String(line));
    if (match && match[1] !== "") return match[1];
  }
  return null;
}

// A whole percentage from 0 to 100, or an error for what is no number.
function percent(value, what) {
  const number = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error(`${what} must be a number`);
  return Math.min(100, Math.max(0, Math.round(number)));
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  let cookie = null;
  let poll = null;
  let reading = false;

  async function login() {
    cookie = null;
    const reply = await request(ctx, "POST", baseUrl(ctx.config) + "/login/Basic", { "Content-Type": "application/json" }, {
      username: "customer",
      email: settings.email === undefined || settings.email === null ? "" : String(settings.email),
      password: settings.password === undefined || settings.password === null ? "" : String(settings.password),
      clientInfo: { timezone: "UTC" },
    });
    if (reply.status >= 400) throw new Error(`login refused (HTTP ${reply.status})`);
    const value = authCookieOf(reply.headers);
    if (!value) throw new Error("login gave no AuthCookie");
    cookie = value;
  }

  async function api(method, path, body) {
    if (!cookie) await login();
    const send = () =>
      request(ctx, method, baseUrl(ctx.config) + path, { Cookie: "AuthCookie=" + cookie, "Content-Type": "application/json" }, body);
    let reply = await send();
    if (reply.status === 401) {
      await login();
      reply = await send();
    }
    if (reply.status >= 400) throw new Error(`HTTP ${reply.status}`);
    return parseJson(reply.text);
  }

  async function refresh() {
    if (reading) return;
    reading = true;
    try {
      const soe = await api("GET", "/system_status/soe");
      if (soe && typeof soe.percentage === "number") ctx.setState("battery.percent", soe.percentage);
      const meters = await api("GET", "/meters/aggregates");
      const set = (state, key) => {
        const meter = meters && meters[key];
        if (meter && typeof meter.instant_power === "number") ctx.setState(state, meter.instant_power);
      };
      set("power.solar", "solar");
      set("power.load", "load");
      set("power.battery", "battery");
      set("power.grid", "site");
    } catch (e) {
      ctx.log("Refresh failed: " + ((e && e.message) || String(e)));
    } finally {
      reading = false;
    }
  }

  function reserveSetting() {
    const value = settings.backupReservePercent;
    if (value === undefined || value === null || value === "") return DEFAULT_RESERVE;
    return percent(value, "backupReservePercent");
  }

  async function setMode(mode) {
    try {
      await api("POST", "/operation", { mode, backup_reserve_percent: reserveSetting() });
    } catch (e) {
      ctx.log("setOperation failed: " + ((e && e.message) || String(e)));
    }
  }

  ctx.onAction("setSelfConsumption", () => setMode("self_consumption"));
  ctx.onAction("setBackupOnly", () => setMode("backup"));
  ctx.onAction("setBackupReserve", async (params) => {
    try {
      const reserve = percent(params.value, "value");
      const current = await api("GET", "/operation");
      const mode = current && typeof current.real_mode === "string" ? current.real_mode : current && current.mode;
      if (typeof mode !== "string" || mode === "") throw new Error("the gateway gave no current mode");
      await api("POST", "/operation", { mode, backup_reserve_percent: reserve });
    } catch (e) {
      ctx.log("setBackupReserve failed: " + ((e && e.message) || String(e)));
    }
  });
  ctx.onAction("refresh", () => refresh());

  return {
    onConnect() {
      refresh();
      poll = ctx.clock.every(POLL_MS, refresh);
    },
    onDisconnect() {
      if (poll) poll.cancel();
      poll = null;
    },
  };
}

module.exports = { create };
