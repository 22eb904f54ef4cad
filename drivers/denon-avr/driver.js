"use strict";
// Denon / Marantz receivers: the telnet control protocol, one command per CR, replies one per CR.

const TERMINATOR = "\r";
const MAX_PENDING = 1024 * 1024; // a device that never sends its line end can't grow us
const DEVICE_VOLUME_MAX = 98; // the receiver's own volume scale, "MV00" to "MV98"
const STATUS_QUERIES = ["PW?", "MV?", "MU?", "SI?"];

// ---- action parameters: a missing one, one that is not a number where a number is needed, or a
// line break (which would end the command early and start another) is refused before anything is
// sent, with an error that names the parameter.

function isAbsent(value) {
  return value === undefined || value === null || value === "";
}

function textParam(params, key, fallback) {
  const value = params[key];
  if (isAbsent(value)) {
    if (fallback === undefined) throw new Error(`${key} is required`);
    return fallback;
  }
  if (typeof value !== "string" && typeof value !== "number") throw new Error(`${key} must be text`);
  const text = String(value);
  if (/[\r\n]/.test(text)) throw new Error(`${key} must not contain a line break`);
  return text;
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

function toDeviceVolume(percent) {
  const clamped = Math.min(100, Math.max(0, percent));
  return String(Math.round((clamped / 100) * DEVICE_VOLUME_MAX)).padStart(2, "0");
}

function create(ctx) {
  // The text since the last line end: only each new read is searched, and a line is joined once.
  let buffer = "";
  let overlong = false; // the line being read passed MAX_PENDING: it is dropped up to its end

  function send(command) {
    ctx.connection.send(command + TERMINATOR);
  }

  function handleLine(line) {
    if (line === "PWON") ctx.setState("power.on", true);
    else if (line === "PWSTANDBY") ctx.setState("power.on", false);
    else if (line === "MUON") ctx.setState("power.muted", true);
    else if (line === "MUOFF") ctx.setState("power.muted", false);
    else if (/^MV\d{2,3}$/.test(line)) {
      // A third digit is a half step: "MV805" is 80.5, not 805, on the receiver's scale.
      const digits = line.slice(2);
      const deviceVolume = digits.length === 3 ? Number(digits) / 10 : Number(digits);
      ctx.setState("power.volume", Math.round((deviceVolume / DEVICE_VOLUME_MAX) * 100));
    } else if (line.startsWith("SI")) ctx.setState("power.input", line.slice(2));
  }

  ctx.onAction("turnOn", () => send("PWON"));
  ctx.onAction("turnOff", () => send("PWSTANDBY"));
  ctx.onAction("mute", () => send("MUON"));
  ctx.onAction("unmute", () => send("MUOFF"));
  ctx.onAction("setInput", (params) => send("SI" + textParam(params, "input").toUpperCase()));
  ctx.onAction("setVolume", (params) => send("MV" + toDeviceVolume(numberParam(params, "value"))));

  return {
    onConnect() {
      buffer = "";
      overlong = false;
      for (const query of STATUS_QUERIES) send(query);
    },
    onDisconnect() {},
    onData(chunk) {
      const text = chunk.toString("ascii");
      let start = 0;
      let end;
      while ((end = text.indexOf(TERMINATOR, start)) >= 0) {
        const line = buffer + text.slice(start, end);
        buffer = "";
        start = end + 1;
        if (overlong) {
          overlong = false;
          continue;
        }
        handleLine(line);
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
