"use strict";
// Furman / Panamax rack power units (CN series): ASCII commands ended by CR; replies are not read.

const TERMINATOR = "\r";
const DEFAULT_SEQUENCER = 1;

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
  ctx.onAction("bankOn", (params) => send(`!BANK_ON ${sequencer} ${params.outlet}`));
  ctx.onAction("bankOff", (params) => send(`!BANK_OFF ${sequencer} ${params.outlet}`));
  ctx.onAction("allOff", () => send(`!ALL_OFF ${sequencer}`));

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
