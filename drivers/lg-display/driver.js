"use strict";
// LG commercial displays: Set-ID commands over TCP. A command is two letters, the set id in
// hexadecimal and the data, ended by CR; the display acknowledges with "<letter> <id> OK<data>x"
// or "... NG<data>x": an acknowledgement ends with "x", not with CR.

const TERMINATOR = "\r";
const REPLY_END = "x";
const SET_ID_MAX = 1000; // 0 addresses every display on the chain
const MAX_BUFFERED = 4096; // a stream with no "x" in sight is dropped, not kept
const REPLY = /^([a-z])\s+([0-9A-Fa-f]{2,3})\s+(OK|NG)([0-9A-Fa-f]{2})$/;
const LEADING_BLANKS = /^\s+/; // some firmware puts CR LF between acknowledgements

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

// The display takes its set id as lower-case hex, at least two digits: set 10 is "0a".
function setIdText(setting) {
  const value = setting === undefined || setting === null || setting === "" ? NaN : Number(setting);
  const id = Number.isFinite(value) ? Math.min(SET_ID_MAX, Math.max(0, Math.round(value))) : 1;
  return id.toString(16).padStart(2, "0");
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const setId = setIdText(settings.setId);
  let buffer = "";
  let overlong = false; // the stream passed MAX_BUFFERED with no "x": dropped up to its next one

  function send(letters, data) {
    ctx.connection.send(`${letters} ${setId} ${data}${TERMINATOR}`);
  }

  function handleReply(text) {
    const reply = REPLY.exec(text.trim());
    if (!reply) return;
    const [, letter, , result, data] = reply;
    if (letter === "a" && result === "OK") ctx.setState("power", data === "01");
  }

  ctx.onAction("powerOn", () => send("ka", "01"));
  ctx.onAction("powerOff", () => send("ka", "00"));
  ctx.onAction("setInputRaw", (params) => {
    const code = textParam(params, "hexCode").trim();
    if (!/^[0-9A-Fa-f]+$/.test(code)) {
      ctx.log("setInputRaw needs a hex input code, e.g. 90; nothing sent");
      return;
    }
    send("xb", code);
  });

  return {
    onConnect() {
      buffer = "";
      overlong = false;
    },
    onDisconnect() {},
    onData(chunk) {
      buffer += chunk.toString("ascii");
      for (;;) {
        buffer = buffer.replace(LEADING_BLANKS, "");
        // From the second character on: the first is the reply's command letter, which may be "x".
        // After a drop, the first "x" ends the dropped stream's tail.
        const end = buffer.indexOf(REPLY_END, overlong ? 0 : 1);
        if (end < 0) break;
        const reply = buffer.slice(0, end);
        buffer = buffer.slice(end + REPLY_END.length);
        if (overlong) overlong = false;
        else handleReply(reply);
      }
      if (buffer.length > MAX_BUFFERED) {
        buffer = "";
        overlong = true;
      }
    },
  };
}

module.exports = { create };
