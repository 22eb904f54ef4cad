"use strict";
// WyreStorm NetworkHD controllers (NHD-CTL): API commands ended by CR LF; replies are not read.

const TERMINATOR = "\r\n";
const NO_SOURCE = "NULL"; // the alias that unties a receiver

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

function create(ctx) {
  function send(command) {
    ctx.connection.send(command + TERMINATOR);
  }

  ctx.onAction("route", (params) => {
    const txAlias = textParam(params, "txAlias");
    const rxAlias = textParam(params, "rxAlias");
    send(`matrix set ${txAlias} ${rxAlias}`);
  });
  ctx.onAction("disconnect", (params) => send(`matrix set ${NO_SOURCE} ${textParam(params, "rxAlias")}`));

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
