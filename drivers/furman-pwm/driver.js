"use strict";
// Furman / Panamax rack power units (CN series): ASCII commands ended by CR; replies are not read.

const TERMINATOR = "\r";
const DEFAULT_SEQUENCER = 1;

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

function sequencerOf(settings) {
  const raw = settings ? settings.sequencer : undefined;
  if (raw === undefined || raw === null || raw === "") return DEFAULT_SEQUENCER;
  const number = Number(raw);
  return Number.isFinite(number) ? number : DEFAULT_SEQUENCER;
}

function create(ctx) {
  const sequencer = sequencerOf(ctx.config.settings);

  function send(command) {
    ctx.connection.send(command + TERMINATOR);
  }

  ctx.onAction("sequencerOn", () => send("!SEQ_ON"));
  ctx.onAction("sequencerOff", () => send("!SEQ_OFF"));
  ctx.onAction("bankOn", (params) => send(`!BANK_ON ${sequencer} ${numberParam(params, "outlet")}`));
  ctx.onAction("bankOff", (params) => send(`!BANK_OFF ${sequencer} ${numberParam(params, "outlet")}`));
  ctx.onAction("allOff", () => send(`!ALL_OFF ${sequencer}`));

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
