"use strict";
// PurpleAir air-quality sensors through the PurpleAir API v1, with a read key from
// develop.purpleair.com in the header X-API-Key. GET /sensors/<index>?fields=... gives the
// sensor's newest values under "sensor".

const API = "https://api.purpleair.com/v1";
const POLL_MS = 300000;
// The API answers in a second or two; one that hangs must not hold the poll for ever.
const REQUEST_TIME_LIMIT_MS = 15000;
// Three fields of one sensor come to well under 1 KiB: past this a reply is refused.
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

function create(ctx) {
  const settings = ctx.config.settings || {};
  const apiKey = text(settings.apiKey);
  const sensorIndex = text(settings.sensorIndex);
  let pollTimer = null;
  let pollInFlight = false; // a tick that finds the last poll still waiting is skipped, not stacked

  // The key never shows in a log line, even where an error text quotes what was sent.
  function describe(error) {
    let message = String((error && error.message) || error);
    if (error && error.cause && error.cause.message) message += `: ${error.cause.message}`;
    return apiKey === "" ? message : message.split(apiKey).join("***");
  }

  // A refused key answers 403 with an error object: a failure, not a sensor without data.
  async function readSensor() {
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const url = `${API}/sensors/${encodeURIComponent(sensorIndex)}?fields=pm2.5,humidity,temperature`;
      const res = await fetch(url, { headers: { "X-API-Key": apiKey }, signal: controller.signal });
      const reply = await readReply(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return parseJson(reply);
    } finally {
      limit.cancel();
    }
  }

  async function refresh() {
    if (apiKey === "" || sensorIndex === "") return;
    try {
      const reply = await readSensor();
      const sensor = reply && reply.sensor && typeof reply.sensor === "object" ? reply.sensor : {};
      if (typeof sensor["pm2.5"] === "number") ctx.setState("air.pm25", sensor["pm2.5"]);
      if (typeof sensor.humidity === "number") ctx.setState("air.humidity", sensor.humidity);
      if (typeof sensor.temperature === "number") ctx.setState("air.temperature", sensor.temperature);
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
