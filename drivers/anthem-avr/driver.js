"use strict";
// Anthem AVM / MRX processors: ASCII commands ended by ";", replies ended by ";".

const TERMINATOR = ";";
const POWER_REPLY = /^Z(\d)POW(\d)$/;
const VOLUME_REPLY = /^Z(\d)VOL([+-]?\d+(?:\.\d+)?)$/;
const INPUT_REPLY = /^Z(\d)INP(\d+)$/;

function zoneOf(params) {
  return params.zone === undefined ? 1 : params.zone;
}

function create(ctx) {
  let buffer = "";

  function send(command) {
    ctx.connection.send(command + TERMINATOR);
  }

  function handleMessage(message) {
    if (message === "" || message.startsWith("!R")) return; // "!R": the processor rejected a command
    let m;
    if ((m = POWER_REPLY.exec(message))) ctx.setState("power", m[2] === "1", m[1]);
    else if ((m = VOLUME_REPLY.exec(message))) ctx.setState("volume", Number(m[2]), m[1]);
    else if ((m = INPUT_REPLY.exec(message))) ctx.setState("input", String(Number(m[2])), m[1]);
  }

  ctx.onAction("powerOn", (params) => send(`Z${zoneOf(params)}POW1`));
  ctx.onAction("powerOff", (params) => send(`Z${zoneOf(params)}POW0`));
  ctx.onAction("setVolume", (params) => {
    const db = Number(params.db);
    send(`Z${zoneOf(params)}VOL${db >= 0 ? "+" : ""}${db}`);
  });
  ctx.onAction("setInput", (params) => send(`Z${zoneOf(params)}INP${params.input}`));

  return {
    onConnect() {
      buffer = "";
    },
    onDisconnect() {},
    onData(chunk) {
      buffer += chunk.toString("ascii");
      let end;
      while ((end = buffer.indexOf(TERMINATOR)) >= 0) {
        const message = buffer.slice(0, end).trim();
        buffer = buffer.slice(end + 1);
        handleMessage(message);
      }
    },
  };
}

module.exports = { create };
