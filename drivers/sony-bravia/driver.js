"use strict";
// Sony Bravia professional displays: Simple IP Control. Every packet is 24 ASCII bytes: "*S", a
// type letter (C control, E enquiry, A answer, N notification), a four-letter command, a
// sixteen-character parameter and LF.

const TERMINATOR = "\n";
const TYPE_CONTROL = "C";
const TYPE_ANSWER = "A";
const TYPE_NOTIFY = "N";
const ERROR_PARAMETER = "FFFFFFFFFFFFFFFF";
const MAX_PENDING = 16; // power controls awaiting their answer; older ones are forgotten
const MAX_BUFFERED = 4096; // a stream with no LF in sight is dropped, not kept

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

// ---- framing

function packet(type, command, parameter) {
  const cmd = command.padEnd(4, " ").slice(0, 4);
  const param = parameter.padEnd(16, "0").slice(0, 16);
  return "*S" + type + cmd + param + TERMINATOR;
}

// ---- lifecycle

function create(ctx) {
  let buffer = "";
  // Requested power values of the POWR controls sent, oldest first: the display answers a control
  // with success (all zeros) or failure, not with the power state.
  let pendingPower = [];

  function sendPower(on) {
    if (ctx.connection.send(packet(TYPE_CONTROL, "POWR", on ? "0000000000000001" : "0000000000000000"))) {
      pendingPower.push(on);
      if (pendingPower.length > MAX_PENDING) pendingPower.shift();
    }
  }

  function handlePowerAnswer(parameter) {
    if (pendingPower.length === 0) {
      ctx.setState("power", parameter.endsWith("1")); // the answer to an enquiry
      return;
    }
    const requested = pendingPower.shift();
    if (parameter === ERROR_PARAMETER) ctx.log(`Power ${requested ? "on" : "off"} refused by the display`);
    else ctx.setState("power", requested);
  }

  function handleLine(line) {
    if (!line.startsWith("*S") || line.length < 23) return;
    const type = line[2];
    const command = line.slice(3, 7);
    const parameter = line.slice(7, 23);
    if (command !== "POWR") return;
    if (type === TYPE_NOTIFY) ctx.setState("power", parameter.endsWith("1"));
    else if (type === TYPE_ANSWER) handlePowerAnswer(parameter);
  }

  ctx.onAction("powerOn", () => sendPower(true));
  ctx.onAction("powerOff", () => sendPower(false));
  ctx.onAction("setInput", (params) => {
    const type = textParam(params, "inputType");
    const port = textParam(params, "port", "1");
    if (!/^\d{1,8}$/.test(type) || !/^\d{1,8}$/.test(port)) {
      ctx.log("setInput needs a numeric input type and port; nothing sent");
      return;
    }
    ctx.connection.send(packet(TYPE_CONTROL, "INPT", type.padStart(8, "0") + port.padStart(8, "0")));
  });

  return {
    onConnect() {
      buffer = "";
    },
    // Answers to controls of a lost connection never come.
    onDisconnect() {
      pendingPower = [];
    },
    onData(chunk) {
      buffer += chunk.toString("latin1");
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
