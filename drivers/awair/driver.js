"use strict";
// Awair air quality monitors: the Local API, one JSON document of the latest readings at
// GET /air-data/latest, read every 30 s.

const POLL_MS = 30000;
// The monitor answers within a second; one that holds a request open is not answering.
const REQUEST_TIMEOUT_MS = 10000;
// The reading is a few hundred bytes.
const MAX_REPLY_BYTES = 64 * 1024;
// A reading's field and the state it sets; every field is set when the reading holds it.
const READINGS = [
  ["score", "air.score"],
  ["temp", "air.temp"],
  ["humid", "air.humidity"],
  ["co2", "air.co2"],
  ["voc", "air.voc"],
  ["pm25", "air.pm25"],
];

// ---- requests

// A host name or address, with a port at most: anything else would change the URL's path.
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

async function getJson(ctx, url) {
  const abort = new AbortController();
  const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
  try {
    const response = await fetch(url, { signal: abort.signal });
    const body = await readCapped(response);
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
    if (reading) return; // the last reading is still waiting for its answer
    reading = true;
    try {
      const data = await getJson(ctx, baseUrl(ctx.config) + "/air-data/latest");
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
