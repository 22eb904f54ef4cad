"use strict";
// UniFi Network controller: POST /api/login gives session cookies, GET /api/s/<site>/stat/sta
// lists the connected clients. A 401 means the session ended: one new login and one repeat. The
// controller serves a self-signed certificate, so this driver (and only its requests) accepts it
// without checking.

const https = require("https");

const POLL_MS = 30000;
const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 4 * 1024 * 1024; // a busy site lists thousands of clients

const agent = new https.Agent({ rejectUnauthorized: false });

function baseUrl(config) {
  const connection = config.connection || {};
  const host = String(connection.host || "").trim();
  if (!/^[A-Za-z0-9.\-:[\]]+$/.test(host)) throw new Error("host is not set or not a host name");
  const port = connection.port === undefined || connection.port === null || connection.port === "" ? 8443 : Number(connection.port);
  if (!Number.isInteger(port) || port < 1 || port > 65535) throw new Error("port must be a number from 1 to 65535");
  return `https://${host}:${port}`;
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

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  let cookie = null;
  let poll = null;
  let reading = false;

  async function login() {
    cookie = null;
    const reply = await request(ctx, "POST", baseUrl(ctx.config) + "/api/login", { "Content-Type": "application/json" }, {
      username: text(settings.username),
      password: text(settings.password),
    });
    if (reply.status >= 400) throw new Error(`login refused (HTTP ${reply.status})`);
    const lines = reply.headers["set-cookie"] || [];
    const pairs = (Array.isArray(lines) ? lines : [lines]).map((line) => String(line).split(";")[0].trim()).filter((p) => p.includes("="));
    if (pairs.length === 0) throw new Error("login gave no session cookie");
    cookie = pairs.join("; ");
  }

  async function clients() {
    if (!cookie) await login();
    const site = text(settings.site).trim() || "default";
    const path = `/api/s/${encodeURIComponent(site)}/stat/sta`;
    const send = () => request(ctx, "GET", baseUrl(ctx.config) + path, { Cookie: cookie });
    let reply = await send();
    if (reply.status === 401) {
      await login();
      reply = await send();
    }
    if (reply.status >= 400) throw new Error(`HTTP ${reply.status}`);
    const body = parseJson(reply.text);
    if (!body || !Array.isArray(body.data)) throw new Error("reply has no data list");
    return body.data;
  }

  async function refresh() {
    if (reading) return;
    reading = true;
    try {
      const list = await clients();
      ctx.setState("clients.count", list.length);
      const mac = text(settings.clientMac).trim().toLowerCase();
      if (mac !== "") {
        ctx.setState("client.online", list.some((c) => c && typeof c.mac === "string" && c.mac.toLowerCase() === mac));
      }
    } catch (e) {
      ctx.log("Refresh failed: " + ((e && e.message) || String(e)));
    } finally {
      reading = false;
    }
  }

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
