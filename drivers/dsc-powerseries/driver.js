"use strict";
// DSC PowerSeries panels through an Envisalink's TPI (port 4025): three-digit commands with their
// data and a checksum, one per CR LF line, in both directions.

const LINE_END = "\r\n";
const LF = "\n"; // lines are cut at the LF of their CR LF, and the CR dropped
const MAX_PENDING = 1024 * 1024; // a device that never sends its line end can't grow us
const KEEP_ALIVE_MS = 10000;
const FACTORY_PASSWORD = "qzpx"; // the Envisalink's documented factory TPI password

const CMD_POLL = "000";
const CMD_LOGIN = "005";
const CMD_ARM_AWAY = "030";
const CMD_ARM_STAY = "031";
const CMD_DISARM = "040";
const CMD_KEYS = "071";

const LOGIN_REJECTED = "0";
const LOGIN_ACCEPTED = "1";
const LOGIN_TIMED_OUT = "2";
const LOGIN_REQUESTED = "3";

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

// ---- framing

// Sum of the character codes of command and data, modulo 256, as two upper-case hex digits.
function checksum(text) {
  let sum = 0;
  for (let i = 0; i < text.length; i++) sum = (sum + (text.charCodeAt(i) & 0xff)) & 0xff;
  return sum.toString(16).toUpperCase().padStart(2, "0");
}

function frame(command, data) {
  // A line break inside the data (from a setting: action parameters are checked) would end the
  // frame early and start another command.
  const body = command + String(data ?? "").replace(/[\r\n]/g, "");
  return body + checksum(body) + LINE_END;
}

function partitionOf(params) {
  return String(numberParam(params, "partition", 1));
}

function withoutCr(line) {
  return line.endsWith("\r") ? line.slice(0, -1) : line;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  // The text since the last line end: only each new read is searched, and a line is joined once.
  let buffer = "";
  let overlong = false; // the line being read passed MAX_PENDING: it is dropped up to its end
  let loggedIn = false;
  let keepAlive = null;

  function send(command, data) {
    ctx.connection.send(frame(command, data));
  }

  function accessCode(params) {
    return textParam(params, "code", settings.accessCode ? String(settings.accessCode) : "");
  }

  function stopKeepAlive() {
    if (keepAlive) keepAlive.cancel();
    keepAlive = null;
  }

  // ---- commands

  ctx.onAction("armAway", (params) => send(CMD_ARM_AWAY, partitionOf(params)));
  ctx.onAction("armStay", (params) => send(CMD_ARM_STAY, partitionOf(params)));
  ctx.onAction("disarm", (params) => send(CMD_DISARM, partitionOf(params) + accessCode(params)));
  ctx.onAction("sendKeys", (params) => send(CMD_KEYS, partitionOf(params) + textParam(params, "keys")));

  // ---- parsing

  function loginCompleted() {
    loggedIn = true;
    ctx.log("Logged in");
    keepAlive = ctx.clock.every(KEEP_ALIVE_MS, () => send(CMD_POLL, ""));
    ctx.emitEvent("connected", {});
  }

  // The login result comes with "505": 0 the password was wrong, 1 accepted, 2 the module timed
  // out waiting for it, 3 the module asks for it. "500" only acknowledges a command (the login
  // command too, before its result), so it decides nothing.
  function handleLoginResult(result) {
    if (result === LOGIN_REQUESTED) {
      // Once logged in the module has nothing more to ask: answering again would only repeat the password.
      if (!loggedIn) send(CMD_LOGIN, settings.password || FACTORY_PASSWORD);
    } else if (result === LOGIN_ACCEPTED) {
      if (!loggedIn) loginCompleted();
    } else if (result === LOGIN_REJECTED) {
      ctx.log("TPI login failed: password rejected");
    } else if (result === LOGIN_TIMED_OUT) {
      ctx.log("TPI login failed: timed out");
    }
  }

  // Zones are keyed by their number without leading zeros ("1" for "001"), as the Honeywell
  // driver keys its zones, so both share the "zoneNames" setting's keys.
  function numberText(digits) {
    return /^\d+$/.test(digits) ? String(Number(digits)) : null;
  }

  function handleLine(line) {
    const code = line.slice(0, 3);
    const data = line.slice(3, -2); // the checksum is not checked
    switch (code) {
      case "505":
        handleLoginResult(data.charAt(0));
        break;
      case "609":
      case "610": {
        const zone = numberText(data);
        if (zone === null) break;
        const open = code === "609";
        ctx.setState("zone.open", open, zone);
        ctx.emitEvent(open ? "zoneOpen" : "zoneRestore", { zone: Number(zone) });
        break;
      }
      case "652": {
        const partition = data.charAt(0);
        ctx.setState("partition.status", "armed", partition);
        ctx.emitEvent("partitionArmed", { partition: Number(partition), mode: data.slice(1) });
        break;
      }
      case "655": {
        const partition = data.charAt(0);
        ctx.setState("partition.status", "disarmed", partition);
        ctx.emitEvent("partitionDisarmed", { partition: Number(partition) });
        break;
      }
      case "654": {
        const partition = data.charAt(0);
        ctx.setState("partition.status", "alarm", partition);
        ctx.emitEvent("alarm", { partition: Number(partition) });
        break;
      }
      default:
        break;
    }
  }

  // ---- lifecycle

  return {
    onConnect() {
      buffer = "";
      overlong = false;
      loggedIn = false;
      stopKeepAlive();
      ctx.log("Transport connected, waiting for panel login request (505)");
    },
    onDisconnect() {
      stopKeepAlive();
      loggedIn = false;
      ctx.emitEvent("disconnected", {});
    },
    onData(chunk) {
      const text = chunk.toString("utf8");
      let start = 0;
      let end;
      while ((end = text.indexOf(LF, start)) >= 0) {
        const line = withoutCr(buffer + text.slice(start, end));
        buffer = "";
        start = end + 1;
        if (overlong) {
          overlong = false;
          continue;
        }
        if (line.length >= 5) handleLine(line);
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
