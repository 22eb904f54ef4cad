"use strict";
// Enphase Envoy solar gateways: production totals from GET /api/v1/production, read every 30 s,
// with the installer's access token as a bearer token when one is set.

const POLL_MS = 30000;
const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 64 * 1024;
const READINGS = [
  ["wattsNow", "power.now"],
  ["wattHoursToday", "energy.today"],
  ["wattHoursLifetime", "energy.lifetime"],
];

// ---- requests

function baseUrl(config) {
  const host = String((config.connection && config.connection.host) || "").trim();
  if (!/^[A-Za-z0-9.\-:[\]]+$/.test(host)) throw new Error("host is not set or not a host name");
  return "http://" + host;
}

function failureText(e) {
  return e && e.cause && e.cause.message ? `${e.message} (${e.cause.message})` : (e && e.message) || String(e);
}

async function readCapped(response) {
  if (!response.body) return Buffer.alloc(0);
  const parts = [];
  let size = 0;
  for await (const chunk of response.body) {
    size += chunk.length;
    if (size > MAX_REPLY_BYTES) throw new Error(`reply is over ${MAX_REPLY_BYTES} bytes`);
    parts.push(chunk);
  }
  return Buffer.concat(parts);
}

async function getJson(ctx, url, headers) {
  const abort = new AbortController();
  const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
  try {
    const response = await fetch(url, { headers, signal: abort.signal });
    const body = await readCapped(response);
    // The Envoy answers 401 to a missing or expired token.
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    return JSON.parse(body.toString("utf8"));
  } finally {
    timer.cancel();
  }
}

// ---- lifecycle

function create(ctx) {
  let poll = null;
  let reading = false;

  async function refresh() {
    if (reading) return;
    reading = true;
    try {
      const token = (ctx.config.settings && ctx.config.settings.token) || "";
      // Checked here: the client's own complaint about a bad header could quote it.
      if (/[^\x21-\x7e]/.test(token)) throw new Error("token holds characters a header cannot carry");
      const headers = token ? { Authorization: "Bearer " + token } : {};
      const data = await getJson(ctx, baseUrl(ctx.config) + "/api/v1/production", headers);
      if (!data || typeof data !== "object") throw new Error("reply is not a JSON object");
      for (const [field, state] of READINGS) if (data[field] !== undefined) ctx.setState(state, data[field]);
    } catch (e) {
      ctx.log("Refresh failed: " + failureText(e));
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
