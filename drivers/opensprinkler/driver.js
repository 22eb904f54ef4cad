"use strict";
// OpenSprinkler irrigation controllers: the firmware's HTTP API. Every request is a GET whose
// query starts with "pw", the MD5 of the device password in lower-case hex; /js lists the
// stations' running flags.

const crypto = require("crypto");

const POLL_MS = 30000;
const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 64 * 1024;
// The bitmask is a plain number: exact for the first 53 stations (the controller with every
// expander has 200; the dashboards look at the first few).
const MAX_MASK_STATIONS = 53;
// The firmware's own limits: stations are counted from 0; a run is at most 18 hours.
const MAX_STATION = 199;
const MAX_SECONDS = 64800;
const MAX_RAIN_DELAY_HOURS = 32767;
const RESULT_OK = 1;

// ---- requests

function baseUrl(config) {
  const host = String((config.connection && config.connection.host) || "").trim();
  if (!/^[A-Za-z0-9.\-:[\]]+$/.test(host)) throw new Error("host is not set or not a host name");
  return "http://" + host;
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

// ---- parameters

function integerParam(params, key, min, max, fallback) {
  const value = params[key];
  if (value === undefined || value === null || value === "") {
    if (fallback === undefined) throw new Error(`${key} is required`);
    return fallback;
  }
  const number = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isInteger(number) || number < min || number > max) throw new Error(`${key} must be a whole number from ${min} to ${max}`);
  return number;
}

// Bit i set when entry i is true or non-zero.
function bitmaskOf(list) {
  let mask = 0;
  for (let i = 0; i < list.length && i < MAX_MASK_STATIONS; i++) if (list[i]) mask += 2 ** i;
  return mask;
}

// ---- lifecycle

function create(ctx) {
  let poll = null;
  let reading = false;
  const passwordHash = crypto.createHash("md5").update(String((ctx.config.settings && ctx.config.settings.password) || ""), "utf8").digest("hex");

  // Failure texts never carry the password's hash, which is as good as the password.
  function failureText(e) {
    const text = e && e.cause && e.cause.message ? `${e.message} (${e.cause.message})` : (e && e.message) || String(e);
    return text.split(passwordHash).join("***");
  }

  // GET path?pw=...&params; the response, with its body read, or null for an error status when `quiet`.
  async function get(path, params, quiet) {
    const query = new URLSearchParams([["pw", passwordHash], ...Object.entries(params).map(([k, v]) => [k, String(v)])]);
    const abort = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
    try {
      const response = await fetch(baseUrl(ctx.config) + path + "?" + query.toString(), { signal: abort.signal });
      if (!response.ok) {
        if (response.body) response.body.cancel();
        if (quiet) return null;
        throw new Error(`HTTP ${response.status}`);
      }
      return JSON.parse((await readCapped(response)).toString("utf8"));
    } finally {
      timer.cancel();
    }
  }

  async function refresh() {
    if (reading) return;
    reading = true;
    try {
      const status = await get("/js", {}, true);
      if (status && typeof status === "object" && Array.isArray(status.sn)) ctx.setState("stationBitmask", bitmaskOf(status.sn));
    } catch (e) {
      ctx.log("Refresh failed: " + failureText(e));
    } finally {
      reading = false;
    }
  }

  // A command answers {"result": 1}; any other result (2 a wrong password, 17 out of range...) is a refusal.
  function onCommand(id, requestOf) {
    ctx.onAction(id, async (params) => {
      try {
        const [path, query] = requestOf(params);
        const reply = await get(path, query, false);
        const result = reply && typeof reply === "object" ? reply.result : undefined;
        if (result !== RESULT_OK) throw new Error("device answered result " + JSON.stringify(result));
      } catch (e) {
        ctx.log(id + " failed: " + failureText(e));
      }
    });
  }

  onCommand("startZone", (params) => [
    "/cm",
    { sid: integerParam(params, "station", 0, MAX_STATION), en: 1, t: integerParam(params, "seconds", 1, MAX_SECONDS, 300) },
  ]);
  onCommand("stopZone", (params) => ["/cm", { sid: integerParam(params, "station", 0, MAX_STATION), en: 0 }]);
  onCommand("setRainDelay", (params) => ["/cv", { rd: integerParam(params, "hours", 0, MAX_RAIN_DELAY_HOURS) }]);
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
