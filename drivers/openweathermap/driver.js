"use strict";
// Current weather from OpenWeatherMap's API 2.5: GET /data/2.5/weather with the API key as
// "appid", the units, and either "lat" and "lon" or a place name as "q". States are set, and
// "weatherChanged" is emitted, only when the temperature or the description changed.

const API = "https://api.openweathermap.org";
const DEFAULT_POLL_MS = 600000;
const MIN_POLL_MS = 1000; // a shorter poll only spends the account's request quota
const DEFAULT_UNITS = "metric";
// The API answers in well under a second; one that hangs must not hold the poll for ever.
const REQUEST_TIME_LIMIT_MS = 15000;
// A current-weather reply is under 1 KiB: a reply past this is refused, not held.
const MAX_REPLY_BYTES = 64 * 1024;
// "52.52, -13.4": two decimal numbers with an optional sign and fraction, a comma between them.
const COORDINATES = /^\s*(-?\d+(?:\.\d+)?)\s*,\s*(-?\d+(?:\.\d+)?)\s*$/;

// ---- settings

function pollInterval(settings) {
  const ms = Number(settings.pollIntervalMs);
  return Number.isFinite(ms) && ms > 0 ? Math.max(MIN_POLL_MS, ms) : DEFAULT_POLL_MS;
}

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

// The query: the key and units, then the coordinates or the place name.
function weatherQuery(apiKey, units, location) {
  const query = new URLSearchParams();
  query.append("appid", apiKey);
  query.append("units", units);
  const coordinates = COORDINATES.exec(location);
  if (coordinates) {
    query.append("lat", coordinates[1]);
    query.append("lon", coordinates[2]);
  } else {
    query.append("q", location);
  }
  return query.toString();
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
    return undefined;
  }
}

function readWeather(reply) {
  const main = (reply && reply.main) || {};
  if (typeof main.temp !== "number") throw new Error("reply has no temperature");
  const first = reply.weather && Array.isArray(reply.weather) && reply.weather[0] ? reply.weather[0] : {};
  return {
    temperature: main.temp,
    feelsLike: main.feels_like,
    humidity: main.humidity,
    description: typeof first.description === "string" ? first.description : "",
    condition: typeof first.main === "string" ? first.main : "",
    windSpeed: reply.wind ? reply.wind.speed : undefined,
  };
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const apiKey = text(settings.apiKey);
  const location = text(settings.location).trim();
  const units = text(settings.units) || DEFAULT_UNITS;
  let pollTimer = null;
  let pollInFlight = false; // a tick that finds the last poll still waiting is skipped, not stacked
  let lastPair = null; // "temperature|description" as last reported

  // The key travels in the query, and an error text may quote the address: it is blanked out.
  function describe(error) {
    let message = String((error && error.message) || error);
    if (error && error.cause && error.cause.message) message += `: ${error.cause.message}`;
    if (apiKey === "") return message;
    return message.split(apiKey).join("***").split(encodeURIComponent(apiKey)).join("***");
  }

  async function getWeather() {
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const url = `${API}/data/2.5/weather?${weatherQuery(apiKey, units, location)}`;
      const res = await fetch(url, { signal: controller.signal });
      const reply = parseJson(await readReply(res));
      if (!res.ok) {
        const message = reply && reply.message !== undefined && reply.message !== null ? String(reply.message) : "";
        throw new Error(message !== "" ? message : `HTTP ${res.status}`);
      }
      return reply;
    } finally {
      limit.cancel();
    }
  }

  async function refresh() {
    if (apiKey === "" || location === "") {
      ctx.log("refresh skipped: apiKey/location not configured yet");
      return;
    }
    try {
      const weather = readWeather(await getWeather());
      const pair = `${weather.temperature}|${weather.description}`;
      if (pair === lastPair) return;
      lastPair = pair;
      ctx.setState("weather.temperature", weather.temperature);
      ctx.setState("weather.feelsLike", weather.feelsLike);
      ctx.setState("weather.humidity", weather.humidity);
      ctx.setState("weather.description", weather.description);
      ctx.setState("weather.condition", weather.condition);
      ctx.setState("weather.windSpeed", weather.windSpeed);
      ctx.emitEvent("weatherChanged", { temperature: weather.temperature, description: weather.description });
    } catch (e) {
      ctx.log("refresh failed:", describe(e));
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
      ctx.log("Polling OpenWeatherMap for", location === "" ? "(no location configured)" : location);
      tick();
      pollTimer = ctx.clock.every(pollInterval(settings), tick);
    },
    onDisconnect() {
      if (pollTimer) pollTimer.cancel();
      pollTimer = null;
    },
  };
}

module.exports = { create };
