"use strict";
// Daikin air conditioners with the BRP069 Wi-Fi adapter. Replies are text of comma-separated
// key=value pairs that start with "ret=OK"; a change is sent as the whole control set, read back
// first so the keys it does not change keep their values.

const POLL_MS = 60000;
const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 16 * 1024;
// The control keys the adapter needs in every set request, in the order it takes them.
const CONTROL_KEYS = ["pow", "mode", "stemp", "shum", "f_rate", "f_dir"];
const MODES = ["0", "2", "3", "4", "6"];
// The setpoint range the adapters accept across their modes.
const MIN_TEMP = 10;
const MAX_TEMP = 32;

// ---- framing

// "ret=OK,pow=1,mode=3": a pair without "=" is skipped; the value is all after the first "=".
function parsePairs(text) {
  const pairs = {};
  for (const part of text.split(",")) {
    const at = part.indexOf("=");
    if (at < 0) continue;
    pairs[part.slice(0, at).trim()] = part.slice(at + 1).trim();
  }
  return pairs;
}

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

// One GET; the reply's pairs, once the adapter says "ret=OK" (it answers "ret=PARAM NG" and the
// like with status 200 to a request it refuses).
async function getPairs(ctx, url) {
  const abort = new AbortController();
  const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
  try {
    const response = await fetch(url, { signal: abort.signal });
    const text = (await readCapped(response)).toString("utf8");
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const pairs = parsePairs(text);
    if (pairs.ret !== "OK") throw new Error("adapter answered ret=" + (pairs.ret === undefined ? "(none)" : pairs.ret));
    return pairs;
  } finally {
    timer.cancel();
  }
}

// ---- parameters

function temperatureText(params) {
  const value = params.temp;
  const number = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error("temp must be a number");
  if (number < MIN_TEMP || number > MAX_TEMP) throw new Error(`temp must be from ${MIN_TEMP} to ${MAX_TEMP}`);
  return String(number);
}

function modeText(params) {
  const mode = String(params.mode === undefined || params.mode === null ? "" : params.mode).trim();
  if (!MODES.includes(mode)) throw new Error("mode must be one of " + MODES.join(", "));
  return mode;
}

// ---- lifecycle

function create(ctx) {
  let poll = null;
  let reading = false;
  let readAgain = false; // a read was asked for while one was under way

  function showControl(control) {
    if (control.pow !== undefined) ctx.setState("power", control.pow === "1");
    if (control.stemp !== undefined && Number.isFinite(Number(control.stemp))) ctx.setState("targetTemp", Number(control.stemp));
    if (control.mode !== undefined) ctx.setState("mode", control.mode);
  }

  async function read() {
    const base = baseUrl(ctx.config);
    showControl(await getPairs(ctx, base + "/aircon/get_control_info"));
    const sensors = await getPairs(ctx, base + "/aircon/get_sensor_info");
    if (sensors.htemp !== undefined && Number.isFinite(Number(sensors.htemp))) ctx.setState("roomTemp", Number(sensors.htemp));
  }

  async function refresh() {
    if (reading) {
      readAgain = true;
      return;
    }
    reading = true;
    try {
      await read();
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

  // Reads the control set, overlays `change` and sends the whole set back.
  async function command(change) {
    const base = baseUrl(ctx.config);
    const control = await getPairs(ctx, base + "/aircon/get_control_info");
    Object.assign(control, change);
    const query = CONTROL_KEYS.map((key) => key + "=" + encodeURIComponent(control[key] === undefined ? "" : control[key]));
    await getPairs(ctx, base + "/aircon/set_control_info?" + query.join("&"));
    refresh();
  }

  function onCommand(id, changeOf) {
    ctx.onAction(id, async (params) => {
      try {
        await command(changeOf(params));
      } catch (e) {
        ctx.log(id + " failed: " + failureText(e));
      }
    });
  }

  onCommand("powerOn", () => ({ pow: "1" }));
  onCommand("powerOff", () => ({ pow: "0" }));
  onCommand("setTemperature", (params) => ({ stemp: temperatureText(params) }));
  onCommand("setMode", (params) => ({ mode: modeText(params) }));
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
