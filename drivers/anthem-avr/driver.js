"use strict";
// Anthem AVM / MRX processors: ASCII commands ended by ";", replies ended by ";".

const TERMINATOR = ";";
const MAX_PENDING = 1024 * 1024; // a device that never sends its line end can't grow us
const POWER_REPLY = /^Z(\d)POW(\d)$/;
const VOLUME_REPLY = /^Z(\d)VOL([+-]?\d+(?:\.\d+)?)$/;
const INPUT_REPLY = /^Z(\d)INP(\d+)$/;

// ---- action parameters: a missing one, or one that is not a number, is refused before anything
// is sent ("NaN" or "undefined" never reach the device), with an error that names it.

function isAbsent(value) {
  return value === undefined || value === null || value === "";
}

function numberParam(params, key, fallback) {
  const value = params[key];
  if (isAbsent(value)) {
    if (fallback === undefined) throw new Error(`${key} is required`);
    return fallback;
  }
  const number = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error(`${key} must be a number`);
  return number;
}

function zoneOf(params) {
  return numberParam(params, "zone", 1);
}

function create(ctx) {
  // The text since the last line end: only each new read is searched, and a line is joined once.
  let buffer = "";
  let overlong = false; // the line being read passed MAX_PENDING: it is dropped up to its end

  function send(command) {
    ctx.connection.send(command + TERMINATOR);
  }

  function handleMessage(message) {
    if (message === "" || message.startsWith("!R")) return; // "!R": the processor rejected a command
    let m;
    if ((m = POWER_REPLY.exec(message))) ctx.setState("power", m[2] === "1", m[1]);
    else if ((m = VOLUME_REPLY.exec(message))) ctx.setState("volume", Number(m[2]), m[1]);
    else if ((m = INPUT_REPLY.exec(message))) ctx.setState("input", String(Number(m[2])), m[1]);
  }

  ctx.onAction("powerOn", (params) => send(`Z${zoneOf(params)}POW1`));
  ctx.onAction("powerOff", (params) => send(`Z${zoneOf(params)}POW0`));
  ctx.onAction("setVolume", (params) => {
    const zone = zoneOf(params);
    const db = numberParam(params, "db");
    send(`Z${zone}VOL${db >= 0 ? "+" : ""}${db}`);
  });
  ctx.onAction("setInput", (params) => {
    const zone = zoneOf(params);
    const input = numberParam(params, "input");
    send(`Z${zone}INP${input}`);
  });

  return {
    onConnect() {
      buffer = "";
      overlong = false;
    },
    onDisconnect() {},
    onData(chunk) {
      const text = chunk.toString("ascii");
      let start = 0;
      let end;
      while ((end = text.indexOf(TERMINATOR, start)) >= 0) {
        const message = (buffer + text.slice(start, end)).trim();
        buffer = "";
        start = end + 1;
        if (overlong) {
          overlong = false;
          continue;
        }
        handleMessage(message);
      }
      buffer += text.slice(start);
      if (buffer.length > MAX_PENDING) {
        if (!overlong) ctx.log(`Dropped a line longer than ${MAX_PENDING} characters`);
        buffer = "";
        overlong = true;
      }
    },
  };
}

module.exports = { create };
