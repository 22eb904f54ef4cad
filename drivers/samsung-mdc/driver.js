"use strict";
// Samsung commercial displays: MDC binary packets over TCP. A packet is 0xAA, command, display
// id, data length, data and a checksum (the low byte of the sum of everything after 0xAA).

const HEADER = 0xaa;
const ALL_DISPLAYS = 0xfe;
const CMD_POWER = 0x11;
const CMD_INPUT = 0x14;
const REPLY_ID = 0xff;
const ACK = 0x41; // "A"; 0x4E "N" is a negative acknowledgement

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

function packet(command, displayId, data) {
  const bytes = [HEADER, command, displayId, data.length, ...data];
  let sum = 0;
  for (let i = 1; i < bytes.length; i++) sum += bytes[i];
  bytes.push(sum & 0xff);
  return Buffer.from(bytes);
}

function displayIdOf(setting) {
  const value = setting === undefined || setting === null || setting === "" ? NaN : Number(setting);
  return Number.isFinite(value) ? value & 0xff : ALL_DISPLAYS;
}

// ---- lifecycle

function create(ctx) {
  const settings = ctx.config.settings || {};
  const displayId = displayIdOf(settings.displayId);
  let buffer = Buffer.alloc(0);

  function send(command, data) {
    ctx.connection.send(packet(command, displayId, data));
  }

  // Acknowledgements of the power command carry the power state in their seventh byte.
  function handlePacket(p) {
    if (p[1] === REPLY_ID && p.length > 6 && p[4] === ACK && p[5] === CMD_POWER) ctx.setState("power", p[6] === 0x01);
  }

  ctx.onAction("powerOn", () => send(CMD_POWER, [0x01]));
  ctx.onAction("powerOff", () => send(CMD_POWER, [0x00]));
  ctx.onAction("setInputRaw", (params) => {
    const code = textParam(params, "hexCode").trim();
    if (!/^(0x)?[0-9A-Fa-f]+$/i.test(code)) {
      ctx.log("setInputRaw needs a hex source code, e.g. 21; nothing sent");
      return;
    }
    const digits = code.replace(/^0x/i, "");
    send(CMD_INPUT, [parseInt(digits.slice(-2), 16)]); // the low 8 bits: the last two hex digits
  });

  return {
    onConnect() {
      buffer = Buffer.alloc(0);
    },
    onDisconnect() {},
    onData(chunk) {
      buffer = Buffer.concat([buffer, chunk]);
      for (;;) {
        const start = buffer.indexOf(HEADER);
        if (start < 0) {
          buffer = Buffer.alloc(0);
          return;
        }
        buffer = buffer.subarray(start);
        if (buffer.length < 4) return;
        const total = 4 + buffer[3] + 1;
        if (buffer.length < total) return;
        const p = buffer.subarray(0, total);
        buffer = buffer.subarray(total);
        handlePacket(p);
      }
    },
  };
}

module.exports = { create };
