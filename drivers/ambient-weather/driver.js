"use strict";
// Ambient Weather stations through the Ambient Weather REST API v1, with the account's API key
// and an application key as the query parameters "apiKey" and "applicationKey". GET /devices
// lists the stations; GET /devices/<mac>?...&limit=1 gives the newest reading of one.

const API = "https://rt.ambientweather.net/v1";
const POLL_MS = 300000;
// The API answers in a second or two; one that hangs must not hold the poll for ever.
const REQUEST_TIME_LIMIT_MS = 15000;
// A station list with last readings is a few KiB a station: past this a reply is refused.
const MAX_REPLY_BYTES = 512 * 1024;

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

// ---- replies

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
  const apiKey = text(settings.apiKey);
  const applicationKey = text(settings.applicationKey);
  const macAddress = text(settings.macAddress);
  let pollTimer = null;
  let pollInFlight = false; // a tick that finds the last poll still waiting is skipped, not stacked

  // The keys travel in the query, and an error text may quote the address: they are blanked out.
  function describe(error) {
    let message = String((error && error.message) || error);
    if (error && error.cause && error.cause.message) message += `: ${error.cause.message}`;
    for (const secret of [apiKey, applicationKey]) if (secret !== "") message = message.split(secret).join("***");
    return message;
  }

  // A refused key answers 401 with an error object: a failure, not a station without data.
  async function get(path, extra) {
    if (apiKey === "" || applicationKey === "") throw new Error("no API key or application key set");
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const url = `${API}${path}?apiKey=${apiKey}&applicationKey=${applicationKey}${extra}`;
      const res = await fetch(url, { signal: controller.signal });
      const reply = await readReply(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return parseJson(reply);
    } finally {
      limit.cancel();
    }
  }

  // ---- readings

  async function refresh() {
    if (apiKey === "" || applicationKey === "" || macAddress === "") return;
    try {
      const readings = await get(`/devices/${macAddress}`, "&limit=1");
      const latest = Array.isArray(readings) && readings[0] && typeof readings[0] === "object" ? readings[0] : {};
      if (typeof latest.tempf === "number") ctx.setState("weather.tempF", latest.tempf);
      if (typeof latest.humidity === "number") ctx.setState("weather.humidity", latest.humidity);
      if (typeof latest.windspeedmph === "number") ctx.setState("weather.windSpeedMph", latest.windspeedmph);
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
      const devices = await get("/devices", "");
      const list = Array.isArray(devices) ? devices : [];
      const stations = list
        .filter((d) => d && typeof d === "object")
        .map((d) => ({ mac: d.macAddress, name: d.info && typeof d.info === "object" ? d.info.name : undefined }));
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
