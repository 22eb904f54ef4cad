"use strict";
// RainMachine: the controller's REST API 4 over HTTPS. POST /auth/login trades the password for an
// access token, which every later call carries in its query. The controller serves a self-signed
// certificate, so this driver (and only its requests) accepts it without checking.

const https = require("https");

const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 256 * 1024;
const DEFAULT_DURATION_S = 300;
const MAX_DURATION_S = 24 * 3600;

const agent = new https.Agent({ rejectUnauthorized: false });

function baseUrl(config) {
  const connection = config.connection || {};
  const host = String(connection.host || "").trim();
  if (!/^[A-Za-z0-9.\-:[\]]+$/.test(host)) throw new Error("host is not set or not a host name");
  const port = connection.port === undefined || connection.port === null || connection.port === "" ? 8080 : Number(connection.port);
  if (!Number.isInteger(port) || port < 1 || port > 65535) throw new Error("port must be a number from 1 to 65535");
  return `https://${host}:${port}/api/4`;
}

// One request: resolves with the status and the body text, at most MAX_REPLY_BYTES of it.
function request(ctx, method, url, body) {
  return new Promise((resolve, reject) => {
    let settled = false;
    let timer = null;
    let req = null;
    const finish = (fn, value) => {
      if (settled) return;
      settled = true;
      if (timer) timer.cancel();
      fn(value);
    };
    const headers = {};
    if (body !== undefined) headers["Content-Type"] = "application/json";
    req = https.request(url, { method, headers, agent }, (res) => {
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
      res.on("end", () => finish(resolve, { status: res.statusCode, text: Buffer.concat(parts).toString("utf8") }));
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

// Request errors of the runtime quote the URL, which carries the token: it is cut out.
function failureText(e) {
  const text = (e && e.message) || String(e);
  return text.replace(/access_token=[^\s)&#"]*/g, "access_token=(hidden)");
}

function zoneOf(params, settings) {
  const given = params.zoneId !== undefined && params.zoneId !== null && params.zoneId !== "" ? params.zoneId : settings.zoneId;
  const text = given === undefined || given === null ? "" : String(given).trim();
  if (!/^\d{1,4}$/.test(text)) throw new Error("zoneId must be a zone number");
  return Number(text);
}

function durationOf(params) {
  const given = params.durationSeconds;
  if (given === undefined || given === null || given === "") return DEFAULT_DURATION_S;
  const number = Number(given);
  if (!Number.isFinite(number) || number < 1) throw new Error("durationSeconds must be a number of seconds above 0");
  return Math.min(MAX_DURATION_S, Math.round(number));
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  let token = null;

  async function login() {
    const reply = await request(ctx, "POST", baseUrl(ctx.config) + "/auth/login", {
      pwd: settings.password === undefined || settings.password === null ? "" : String(settings.password),
      remember: 1,
    });
    if (reply.status >= 400) throw new Error(`login refused (HTTP ${reply.status})`);
    const body = parseJson(reply.text);
    if (!body || typeof body.access_token !== "string" || body.access_token === "") throw new Error("login gave no access token");
    token = body.access_token;
  }

  async function once(method, path, body) {
    if (!token) await login();
    const mark = path.includes("?") ? "&" : "?";
    return request(ctx, method, baseUrl(ctx.config) + path + mark + "access_token=" + encodeURIComponent(token), body);
  }

  // A token the controller no longer takes is dropped and the call made once more after a login.
  async function api(method, path, body) {
    let reply = await once(method, path, body);
    if (reply.status === 401) {
      token = null;
      reply = await once(method, path, body);
    }
    if (reply.status >= 400) throw new Error(`HTTP ${reply.status}`);
    const result = parseJson(reply.text);
    // Refusals come back as {"statusCode": n, "message": ...} with n other than 0.
    if (result && typeof result === "object" && typeof result.statusCode === "number" && result.statusCode !== 0) {
      throw new Error("controller answered: " + (typeof result.message === "string" ? result.message.slice(0, 200) : result.statusCode));
    }
    return result;
  }

  function onAction(id, run) {
    ctx.onAction(id, async (params) => {
      try {
        await run(params);
      } catch (e) {
        ctx.log(`${id} failed: ` + failureText(e));
      }
    });
  }

  onAction("startZone", (params) => {
    const zone = zoneOf(params, settings);
    return api("POST", `/zone/${zone}/start`, { duration: durationOf(params) });
  });
  onAction("stopZone", (params) => api("POST", `/zone/${zoneOf(params, settings)}/stop`));
  onAction("discoverZones", async () => {
    const reply = await api("GET", "/zone");
    const zones = reply && Array.isArray(reply.zones) ? reply.zones : null;
    if (!zones) throw new Error("reply has no zones list");
    const list = zones
      .filter((z) => z && typeof z === "object")
      .map((z) => ({ id: z.uid, name: typeof z.name === "string" ? z.name : String(z.name === undefined ? "" : z.name) }));
    ctx.setState("discovery.zones", JSON.stringify(list));
  });

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
