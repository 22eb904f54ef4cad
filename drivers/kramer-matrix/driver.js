"use strict";
// Kramer matrix switchers: Protocol 3000, "#" and a command ended by CR; replies such as
// "~01@ROUTE 1,2,3 OK" end with CR LF and are only logged.

const TERMINATOR = "\r";
const MAX_PENDING = 1024 * 1024; // a device that never sends its line end can't grow us
// The switcher echoes the login's parameters, password included: never log them.
const LOGIN_REPLY = /(@LOGIN\s+[^,\s]*,).*?(\s+(?:OK|ERR\b.*))?$/i;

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

function create(ctx) {
  const settings = ctx.config.settings || {};
  // The text since the last line end: only each new read is searched, and a line is joined once.
  let buffer = "";
  let overlong = false; // the line being read passed MAX_PENDING: it is dropped up to its end

  function send(command) {
    ctx.connection.send("#" + command + TERMINATOR);
  }

  function handleLine(line) {
    if (line === "") return;
    ctx.log("Reply: " + line.replace(LOGIN_REPLY, "$1(hidden)$2"));
  }

  ctx.onAction("route", (params) => {
    const layer = numberParam(params, "layer", 1);
    const output = numberParam(params, "output");
    const input = numberParam(params, "input");
    send(`ROUTE ${layer},${output},${input}`);
  });
  ctx.onAction("sendRaw", (params) => send(textParam(params, "command")));

  return {
    onConnect() {
      buffer = "";
      overlong = false;
      const level = settings.loginLevel;
      if (level !== undefined && level !== null && String(level) !== "") {
        const password = settings.password === undefined || settings.password === null ? "" : settings.password;
        send(`LOGIN ${level},${password}`);
      }
    },
    onDisconnect() {},
    onData(chunk) {
      const text = chunk.toString("ascii");
      let start = 0;
      let end;
      while ((end = text.indexOf(TERMINATOR, start)) >= 0) {
        let line = buffer + text.slice(start, end);
        buffer = "";
        start = end + 1;
        if (overlong) {
          overlong = false;
          continue;
        }
        if (line.startsWith("\n")) line = line.slice(1);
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
