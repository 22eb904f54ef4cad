"use strict";
// Radio Thermostat CT30/CT80 (and the Filtrete models built on them): the thermostat's JSON at
// /tstat. GET reads it; POST with a JSON body changes the fields it holds.

const POLL_MS = 60000;
const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 64 * 1024;
const MODES = ["off", "heat", "cool", "auto"]; // the index is the device's tmode

// ---- requests

function tstatUrl(config) {
  const host = String((config.connection && config.connection.host) || "").trim();
  if (!/^[A-Za-z0-9.\-:[\]]+$/.test(host)) throw new Error("host is not set or not a host name");
  return "http://" + host + "/tstat";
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
function modeName(tmode) {
  const number = Number(tmode);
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

// ---- lifecycle

function create(ctx) {
  let poll = null;
  let reading = false;
  let readAgain = false; // a read was asked for while one was under way

  async function refresh() {
    if (reading) {
      readAgain = true;
      return;
    }
    reading = true;
    try {
      const tstat = await requestJson(ctx, tstatUrl(ctx.config), {});
      if (!tstat || typeof tstat !== "object") throw new Error("reply is not a JSON object");
      if (tstat.temp !== undefined) ctx.setState("climate.currentTemp", tstat.temp);
      if (tstat.tmode !== undefined) ctx.setState("climate.mode", modeName(tstat.tmode));
      if (tstat.t_heat !== undefined) ctx.setState("climate.heatSetpoint", tstat.t_heat);
      if (tstat.t_cool !== undefined) ctx.setState("climate.coolSetpoint", tstat.t_cool);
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

  // The body goes as text with the client's default content type, as the thermostat takes it.
  async function command(fields) {
    const reply = await requestJson(ctx, tstatUrl(ctx.config), { method: "POST", body: JSON.stringify(fields) });
    // {"success": 0} when taken, {"error": -1} when refused.
    if (reply && typeof reply === "object" && reply.error !== undefined) throw new Error("thermostat answered error " + reply.error);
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

  onCommand("setMode", (params) => ({ tmode: modeNumber(params) }));
  onCommand("setHeatSetpoint", (params) => ({ t_heat: setpoint(params) }));
  onCommand("setCoolSetpoint", (params) => ({ t_cool: setpoint(params) }));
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
