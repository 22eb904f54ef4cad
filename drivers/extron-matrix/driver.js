"use strict";
// Extron matrix switchers: Simple Instruction Set commands ended by CR LF; replies are not read.

const TERMINATOR = "\r\n";

function create(ctx) {
  function send(command) {
    ctx.connection.send(command + TERMINATOR);
  }

  ctx.onAction("tie", (params) => send(`${params.input}*${params.output}!`));
  ctx.onAction("mute", (params) => {
    const state = params.state === undefined ? "1" : String(params.state);
    send(`${params.output}*${state}B`);
  });

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
