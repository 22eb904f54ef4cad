"use strict";
// LG commercial displays: Set-ID commands over TCP. A command is two letters, the set id and the
// data, ended by CR; the display acknowledges with "<letter> <id> OK<data>" or "... NG<data>".

const TERMINATOR = "\r";
const SET_ID_MAX = 1000; // 0 addresses every display on the chain
const MAX_BUFFERED = 4096; // a stream with no CR in sight is dropped, not kept
const REPLY = /^([a-z])\s+(\d{2})\s+(OK|NG)([0-9A-Fa-f]{2})/;

function setIdText(setting) {
  const value = setting === undefined || setting === null || setting === "" ? NaN : Number(setting);
  const id = Number.isFinite(value) ? Math.min(SET_ID_MAX, Math.max(0, Math.round(value))) : 1;
  return String(id).padStart(2, "0");
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const setId = setIdText(settings.setId);
  let buffer = "";

  function send(letters, data) {
    ctx.connection.send(`${letters} ${setId} ${data}${TERMINATOR}`);
  }

  function handleLine(line) {
    const reply = REPLY.exec(line.trim());
    if (!reply) return;
    const [, letter, , result, data] = reply;
    if (letter === "a" && result === "OK") ctx.setState("power", data === "01");
  }

  ctx.onAction("powerOn", () => send("ka", "01"));
  ctx.onAction("powerOff", () => send("ka", "00"));
  ctx.onAction("setInputRaw", (params) => {
    const code = String(params.hexCode === undefined ? "" : params.hexCode).trim();
    // Only hex digits: anything else could carry a CR and a second command.
    if (!/^[0-9A-Fa-f]+$/.test(code)) {
      ctx.log("setInputRaw needs a hex input code, e.g. 90; nothing sent");
      return;
    }
    send("xb", code);
  });

  return {
    onConnect() {
      buffer = "";
    },
    onDisconnect() {},
    onData(chunk) {
      buffer += chunk.toString("ascii");
      let end;
      while ((end = buffer.indexOf(TERMINATOR)) >= 0) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 1);
        handleLine(line);
      }
      if (buffer.length > MAX_BUFFERED) buffer = "";
    },
  };
}

module.exports = { create };
