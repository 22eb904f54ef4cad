"use strict";
// WyreStorm NetworkHD controllers (NHD-CTL): API commands ended by CR LF; replies are not read.

const TERMINATOR = "\r\n";
const NO_SOURCE = "NULL"; // the alias that unties a receiver

function create(ctx) {
  function send(command) {
    ctx.connection.send(command + TERMINATOR);
  }

  ctx.onAction("route", (params) => send(`matrix set ${params.txAlias} ${params.rxAlias}`));
  ctx.onAction("disconnect", (params) => send(`matrix set ${NO_SOURCE} ${params.rxAlias}`));

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
