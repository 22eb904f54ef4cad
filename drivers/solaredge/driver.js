"use strict";
// SolarEdge sites through the SolarEdge Monitoring API, with the site's API key from the
// monitoring portal as the query parameter "api_key". GET /site/<id>/overview gives the present
// power and the energy of today and of the site's lifetime.

const API = "https://monitoringapi.solaredge.com";
// The API allows 300 requests a day per site: one poll every 5 minutes stays within it.
const POLL_MS = 300000;
// The API answers in a second or two; one that hangs must not hold the poll for ever.
const REQUEST_TIME_LIMIT_MS = 15000;
// A site overview is under 1 KiB: past this a reply is refused.
const MAX_REPLY_BYTES = 64 * 1024;

function text(value) {
  return value === undefined || value === null ? "" : String(value);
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

function parseJson(body) {
  try {
    return JSON.parse(body);
  } catch (e) {
    throw new Error("reply is not JSON");
  }
}

// overview.<section>.<field> when it is a number.
function figure(overview, section, field) {
  const part = overview && overview[section];
  return part && typeof part[field] === "number" ? part[field] : undefined;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const apiKey = text(settings.apiKey);
  const siteId = text(settings.siteId);
  let pollTimer = null;
  let pollInFlight = false; // a tick that finds the last poll still waiting is skipped, not stacked

  // The key travels in the query, and an error text may quote the address: it is blanked out.
  function describe(error) {
    let message = String((error && error.message) || error);
    if (error && error.cause && error.cause.message) message += `: ${error.cause.message}`;
    return apiKey === "" ? message : message.split(apiKey).join("***");
  }

  // A refused key answers 403: a failure, not a site without data.
  async function readOverview() {
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const url = `${API}/site/${encodeURIComponent(siteId)}/overview?api_key=${apiKey}`;
      const res = await fetch(url, { signal: controller.signal });
      const reply = await readReply(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return parseJson(reply);
    } finally {
      limit.cancel();
    }
  }

  async function refresh() {
    if (apiKey === "" || siteId === "") return;
    try {
      const reply = await readOverview();
      const overview = reply && reply.overview;
      const power = figure(overview, "currentPower", "power");
      const today = figure(overview, "lastDayData", "energy");
      const lifetime = figure(overview, "lifeTimeData", "energy");
      if (power !== undefined) ctx.setState("power.current", power);
      if (today !== undefined) ctx.setState("energy.today", today);
      if (lifetime !== undefined) ctx.setState("energy.lifetime", lifetime);
    } catch (e) {
      ctx.log("Refresh failed: " + describe(e));
    }
  }

  function tick() {
    if (pollInFlight) return;
    pollInFlight = true;
    refresh().finally(() => {
      pollInFlight = false;
    });
  }

  ctx.onAction("refresh", () => refresh());

  return {
    onConnect() {
      tick();
      pollTimer = ctx.clock.every(POLL_MS, tick);
    },
    onDisconnect() {
      if (pollTimer) pollTimer.cancel();
      pollTimer = null;
    },
  };
}

module.exports = { create };
