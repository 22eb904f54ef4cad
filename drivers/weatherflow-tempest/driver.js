"use strict";
// WeatherFlow Tempest stations through the Tempest REST API ("swd"), with a personal access
// token from tempestwx.com as the query parameter "token". GET /stations lists the stations;
// GET /observations/station/<id> gives the newest observation as the first entry of "obs".

const API = "https://swd.weatherflow.com/swd/rest";
const POLL_MS = 300000;
// The API answers in a second or two; one that hangs must not hold the poll for ever.
const REQUEST_TIME_LIMIT_MS = 15000;
// A station list with its devices is a few KiB a station: past this a reply is refused.
const MAX_REPLY_BYTES = 512 * 1024;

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

function create(ctx) {
  const settings = ctx.config.settings || {};
  const token = text(settings.token);
  const stationId = text(settings.stationId);
  let pollTimer = null;
  let pollInFlight = false; // a tick that finds the last poll still waiting is skipped, not stacked

  // The token travels in the query, and an error text may quote the address: it is blanked out.
  function describe(error) {
    let message = String((error && error.message) || error);
    if (error && error.cause && error.cause.message) message += `: ${error.cause.message}`;
    return token === "" ? message : message.split(token).join("***");
  }

  // A refused token answers 401: a failure, not a station without data.
  async function get(path) {
    if (token === "") throw new Error("no token set");
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const res = await fetch(`${API}${path}?token=${token}`, { signal: controller.signal });
      const reply = await readReply(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return parseJson(reply);
    } finally {
      limit.cancel();
    }
  }

  async function refresh() {
    if (token === "" || stationId === "") return;
    try {
      const reply = await get(`/observations/station/${encodeURIComponent(stationId)}`);
      const obs = reply && Array.isArray(reply.obs) && reply.obs[0] && typeof reply.obs[0] === "object" ? reply.obs[0] : {};
      if (typeof obs.air_temperature === "number") ctx.setState("weather.tempC", obs.air_temperature);
      if (typeof obs.relative_humidity === "number") ctx.setState("weather.humidity", obs.relative_humidity);
      if (typeof obs.wind_avg === "number") ctx.setState("weather.windAvgMps", obs.wind_avg);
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

  ctx.onAction("discoverStations", async () => {
    try {
      const reply = await get("/stations");
      const list = reply && Array.isArray(reply.stations) ? reply.stations : [];
      const stations = list.filter((s) => s && typeof s === "object").map((s) => ({ id: s.station_id, name: s.name }));
      ctx.setState("discovery.stations", JSON.stringify(stations));
    } catch (e) {
      ctx.log("discoverStations failed: " + describe(e));
    }
  });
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
