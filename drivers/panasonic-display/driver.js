"use strict";
// Panasonic commercial displays: NTCONTROL over TCP. The display greets with "NTCONTROL 0" (no
// security) or "NTCONTROL 1 <random>"; with security on, every command carries the MD5 of
// user:password:random in front of it.

const crypto = require("crypto");

const TERMINATOR = "\r";
const GREETING = "NTCONTROL";
const SECURE_GREETING = /^NTCONTROL 1 ([0-9A-Fa-f]{8})/;
const DEFAULT_USERNAME = "jmlhf3"; // the display's factory login
const DEFAULT_PASSWORD = "velotrask";
const MAX_BUFFERED = 4096; // a stream with no CR in sight is dropped, not kept

// ---- action parameters: a missing one, or one holding a line break (which would end the command
// early and start another), is refused before anything is sent, with an error that names it.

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

function textSetting(value, fallback) {
  return value === undefined || value === null || value === "" ? fallback : String(value);
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const username = textSetting(settings.username, DEFAULT_USERNAME);
  const password = textSetting(settings.password, DEFAULT_PASSWORD);
  let buffer = "";
  let overlong = false; // a line over MAX_BUFFERED was dropped and its tail is still arriving
  let prefix = "";
  let ready = false;

  function send(command) {
    if (!ready) {
      ctx.log("The display has not greeted yet; command not sent");
      return;
    }
    ctx.connection.send(prefix + "00" + command + TERMINATOR);
  }

  function handleGreeting(line) {
    const secure = SECURE_GREETING.exec(line);
    prefix = secure ? crypto.createHash("md5").update(`${username}:${password}:${secure[1]}`).digest("hex") : "";
    ready = true;
  }

  function handleLine(line) {
    if (!ready && line.startsWith(GREETING)) handleGreeting(line);
    else if (line.length > 0) ctx.log(line);
  }

  ctx.onAction("powerOn", () => send("PON"));
  ctx.onAction("powerOff", () => send("POF"));
  ctx.onAction("sendRaw", (params) => send(textParam(params, "command")));

  return {
    onConnect() {
      buffer = "";
      overlong = false;
      prefix = "";
      ready = false;
    },
    onDisconnect() {},
    onData(chunk) {
      buffer += chunk.toString("latin1");
      let end;
      while ((end = buffer.indexOf(TERMINATOR)) >= 0) {
        const line = buffer.slice(0, end).replace(/^\n/, "");
        buffer = buffer.slice(end + 1);
        // The first CR after a drop ends the dropped stream's tail, which is no line of the display's.
        if (overlong) overlong = false;
        else handleLine(line);
      }
      if (buffer.length > MAX_BUFFERED) {
        buffer = "";
        overlong = true;
      }
    },
  };
}

module.exports = { create };
