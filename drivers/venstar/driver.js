"use strict";
// Venstar thermostats: the local API. GET /query/info reads the thermostat; POST /control with a
// form body changes it. The thermostat takes setpoints only in pairs, so each change sends both,
// the other one from the last reading.

const POLL_MS = 60000;
const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 64 * 1024;
const MODES = ["off", "heat", "cool", "auto"]; // the index is the device's mode
// Without a reading, the other setpoint of the pair is put this far from the one asked for.
const SETPOINT_GAP = 4;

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

async function requestJson(ctx, url, init) {
  const abort = new AbortController();
  const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
  try {
    const response = await fetch(url, Object.assign({}, init, { signal: abort.signal }));
    const body = await readCapped(response);
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    return JSON.parse(body.toString("utf8"));
  } finally {
    timer.cancel();
  }
}

// A device mode outside 0-3 reads as "off".
function modeName(mode) {
  const number = Number(mode);
  return Number.isInteger(number) && number >= 0 && number < MODES.length ? MODES[number] : "off";
}

// ---- parameters

function modeNumber(params) {
  const name = String(params.mode === undefined || params.mode === null ? "" : params.mode).trim().toLowerCase();
  const mode = MODES.indexOf(name);
  // Refused rather than sent as "off": a mistyped mode must not switch the heating off.
  if (mode < 0) throw new Error("mode must be one of " + MODES.join(", "));
  return mode;
}

function setpoint(params) {
  const value = params.value;
  const number = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error("value must be a number");
  return number;
}

function lastSetpoint(info, key) {
  const number = info ? Number(info[key]) : NaN;
  return info && info[key] !== undefined && info[key] !== null && Number.isFinite(number) ? number : undefined;
}

// ---- lifecycle

function create(ctx) {
  let poll = null;
  let reading = false;
  let readAgain = false; // a read was asked for while one was under way
  let lastInfo = null; // the last reading, for the setpoint a change leaves as it is

  async function refresh() {
    if (reading) {
      readAgain = true;
      return;
    }
    reading = true;
    try {
      const info = await requestJson(ctx, baseUrl(ctx.config) + "/query/info", {});
      if (!info || typeof info !== "object") throw new Error("reply is not a JSON object");
      lastInfo = info;
      if (info.spacetemp !== undefined) ctx.setState("climate.currentTemp", info.spacetemp);
      if (info.mode !== undefined) ctx.setState("climate.mode", modeName(info.mode));
      if (info.heattemp !== undefined) ctx.setState("climate.heatSetpoint", info.heattemp);
      if (info.cooltemp !== undefined) ctx.setState("climate.coolSetpoint", info.cooltemp);
    } catch (e) {
      ctx.log("Refresh failed: " + failureText(e));
    } finally {
      reading = false;
      // The read that just ended began before what asked for another (a command, say): one more
      // shows its result. Many asks during one read make one more read.
      if (readAgain) {
        readAgain = false;
        refresh();
      }
    }
  }

  async function command(fields) {
    const reply = await requestJson(ctx, baseUrl(ctx.config) + "/control", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams(fields).toString(),
    });
    // {"success": true}, or {"error": true, "reason": "..."} for a change it refuses.
    if (reply && typeof reply === "object" && reply.error) {
      throw new Error("thermostat refused: " + (typeof reply.reason === "string" ? reply.reason : "no reason given"));
    }
    refresh();
  }

  function onCommand(id, fieldsOf) {
    ctx.onAction(id, async (params) => {
      try {
        await command(fieldsOf(params));
      } catch (e) {
        ctx.log("Command failed: " + failureText(e));
      }
    });
  }

  onCommand("setMode", (params) => ({ mode: String(modeNumber(params)) }));
  onCommand("setHeatSetpoint", (params) => {
    const value = setpoint(params);
    const cool = lastSetpoint(lastInfo, "cooltemp");
    return { heattemp: String(value), cooltemp: String(cool === undefined ? value + SETPOINT_GAP : cool) };
  });
  onCommand("setCoolSetpoint", (params) => {
    const value = setpoint(params);
    const heat = lastSetpoint(lastInfo, "heattemp");
    return { heattemp: String(heat === undefined ? value - SETPOINT_GAP : heat), cooltemp: String(value) };
  });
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
