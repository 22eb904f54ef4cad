"use strict";
// Tesla Wall Connector Gen 3: monitoring only, from the vitals document at GET /api/1/vitals,
// read every 60 s. The connector offers no control over its local API.

const POLL_MS = 60000;
const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 64 * 1024;
const FLAGS = [
  ["vehicle_connected", "vehicleConnected"],
  ["contactor_closed", "contactorClosed"],
];
const READINGS = [
  ["vehicle_current_a", "vehicleCurrentA"],
  ["grid_v", "gridV"],
  ["session_energy_wh", "sessionEnergyWh"],
  ["pcba_temp_c", "pcbaTempC"],
  ["evse_state", "evseState"],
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

// The vitals, or null when the connector answers with an error status (it does while it starts up).
async function getVitals(ctx, url) {
  const abort = new AbortController();
  const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
  try {
    const response = await fetch(url, { signal: abort.signal });
    if (!response.ok) {
      if (response.body) response.body.cancel();
      return null;
    }
    return JSON.parse((await readCapped(response)).toString("utf8"));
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
      const vitals = await getVitals(ctx, baseUrl(ctx.config) + "/api/1/vitals");
      if (vitals === null) return;
      if (typeof vitals !== "object") throw new Error("reply is not a JSON object");
      for (const [field, state] of FLAGS) if (vitals[field] !== undefined) ctx.setState(state, Boolean(vitals[field]));
      for (const [field, state] of READINGS) if (vitals[field] !== undefined) ctx.setState(state, vitals[field]);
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
