"use strict";
// PJLink Class 1 projectors. The projector greets with "PJLINK 0" (no security) or
// "PJLINK 1 <random>"; with security on, the first command of the connection carries the MD5 of
// the random value and the password in front of it. Replies are "%1<CMD>=<value>".

const crypto = require("crypto");

const TERMINATOR = "\r";
const REFRESH_MS = 30000;
const REFRESH_QUERIES = ["%1POWR ?", "%1INPT ?", "%1ERST ?", "%1LAMP ?"];
const SECURE_GREETING = /^PJLINK 1 ([0-9A-Fa-f]{8})/;
const REPLY = /^%1([A-Z]{4})=(.*)$/;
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

// A one-digit choice such as an input source; null when the given value is not one of them.
function choice(params, key, fallback, allowed) {
  const text = textParam(params, key, fallback);
  return allowed.test(text) ? text : null;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const password = settings.password === undefined || settings.password === null ? "" : String(settings.password);
  let buffer = "";
  let prefix = "";
  let greeted = false;
  let refreshTimer = null;

  // ---- commands

  function send(command) {
    const line = prefix + command + TERMINATOR;
    prefix = ""; // the digest authenticates the connection: only its first command carries it
    ctx.connection.send(line);
  }

  function refresh() {
    for (const query of REFRESH_QUERIES) send(query);
  }

  ctx.onAction("powerOn", () => send("%1POWR 1"));
  ctx.onAction("powerOff", () => send("%1POWR 0"));
  ctx.onAction("setInput", (params) => {
    const source = choice(params, "source", undefined, /^[1-5]$/);
    const number = choice(params, "number", "1", /^[1-9]$/);
    if (source === null || number === null) {
      ctx.log("setInput needs a source 1-5 and an input number 1-9; nothing sent");
      return;
    }
    send("%1INPT " + source + number);
  });
  ctx.onAction("mute", (params) => {
    const target = choice(params, "target", "3", /^[1-3]$/);
    const state = choice(params, "state", "1", /^[01]$/);
    if (target === null || state === null) {
      ctx.log("mute needs a target 1-3 and a state 0 or 1; nothing sent");
      return;
    }
    send("%1AVMT " + target + state);
  });

  // ---- replies

  function handleGreeting(line) {
    const secure = SECURE_GREETING.exec(line);
    if (secure) prefix = crypto.createHash("md5").update(secure[1] + password).digest("hex");
    greeted = true;
    refresh();
  }

  function handleReply(command, value) {
    if (value.startsWith("ERR")) {
      ctx.log(`${command} error: ${value}`);
      return;
    }
    if (value === "OK") return; // acknowledges a set command; the state comes with the next refresh
    if (command === "POWR") ctx.setState("power", value === "1" || value === "2");
    else if (command === "INPT") ctx.setState("input", value);
    else if (command === "ERST") ctx.setState("errorStatus", value);
    else if (command === "LAMP") ctx.setState("lampHours", value.split(" ")[0]);
  }

  function handleLine(line) {
    if (line.startsWith("PJLINK ERRA")) ctx.log("PJLink authorization failed - check the configured password");
    if (line.startsWith("PJLINK")) {
      if (!greeted) handleGreeting(line);
      return;
    }
    const reply = REPLY.exec(line.trimEnd());
    if (reply) handleReply(reply[1], reply[2]);
  }

  // ---- lifecycle

  function stopRefresh() {
    if (refreshTimer) refreshTimer.cancel();
    refreshTimer = null;
  }

  return {
    onConnect() {
      buffer = "";
      prefix = "";
      greeted = false;
      stopRefresh();
      refreshTimer = ctx.clock.every(REFRESH_MS, () => {
        if (greeted) refresh();
      });
    },
    onDisconnect() {
      stopRefresh();
    },
    onData(chunk) {
      buffer += chunk.toString("latin1");
      let end;
      while ((end = buffer.indexOf(TERMINATOR)) >= 0) {
        const line = buffer.slice(0, end).replace(/^\n/, "");
        buffer = buffer.slice(end + 1);
        handleLine(line);
      }
      if (buffer.length > MAX_BUFFERED) buffer = "";
    },
  };
}

module.exports = { create };
