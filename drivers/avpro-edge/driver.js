"use strict";
// AVPro Edge AC series matrix switchers: ASCII commands ended by CR; replies are not read.

const TERMINATOR = "\r";

function create(ctx) {
  function send(command) {
    ctx.connection.send(command + TERMINATOR);
  }

  // Output or input 0 addresses all of them.
  ctx.onAction("route", (params) => send(`SET OUT${params.output} VS IN${params.input}`));
  ctx.onAction("setScalerMode", (params) => send(`SET OUT${params.output} VIDEO${params.mode}`));

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
