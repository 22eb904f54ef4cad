"use strict";
// Extron matrix switchers: Simple Instruction Set commands ended by CR LF; replies are not read.

const TERMINATOR = "\r\n";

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
  function send(command) {
    ctx.connection.send(command + TERMINATOR);
  }

  ctx.onAction("tie", (params) => {
    const input = numberParam(params, "input");
    const output = numberParam(params, "output");
    send(`${input}*${output}!`);
  });
  ctx.onAction("mute", (params) => {
    const output = numberParam(params, "output");
    const state = textParam(params, "state", "1");
    send(`${output}*${state}B`);
  });

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
