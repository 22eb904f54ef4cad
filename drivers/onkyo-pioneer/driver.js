"use strict";
// Onkyo, Pioneer and Integra receivers over eISCP: ISCP commands wrapped in a 16-byte binary
// header, in both directions.

const HEADER_SIZE = 16;
// An ISCP message is a command and its value; a header claiming more is out of step, and waiting
// for that many bytes would hold them all.
const MAX_MESSAGE_BYTES = 64 * 1024;
const MAGIC = "ISCP";
const VERSION = 0x01;
const UNIT_PREFIX = "!1"; // "1": the receiver's own unit type
const END_OF_MESSAGE = /[\r\n\x1a]+$/; // replies end in EOF (0x1A), CR or CR LF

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

// ---- framing

function packet(command) {
  const data = Buffer.from(UNIT_PREFIX + command + "\r", "ascii");
  const header = Buffer.alloc(HEADER_SIZE);
  header.write(MAGIC, 0, "ascii");
  header.writeUInt32BE(HEADER_SIZE, 4);
  header.writeUInt32BE(data.length, 8);
  header[12] = VERSION;
  return Buffer.concat([header, data]);
}

// ---- commands

function volumeCommand(level) {
  const clamped = Math.min(100, Math.max(0, Math.round(level)));
  return "MVL" + clamped.toString(16).toUpperCase().padStart(2, "0");
}

// ---- parsing

function create(ctx) {
  let buffer = Buffer.alloc(0);

  function send(command) {
    ctx.connection.send(packet(command));
  }

  function handleMessage(text) {
    let message = text.replace(END_OF_MESSAGE, "");
    if (message.startsWith(UNIT_PREFIX)) message = message.slice(UNIT_PREFIX.length);
    const command = message.slice(0, 3);
    const rest = message.slice(3);
    if (command === "PWR") ctx.setState("power", rest === "01");
    else if (command === "MVL" && /^[0-9A-Fa-f]{2}$/.test(rest)) ctx.setState("volume", parseInt(rest, 16));
    else if (command === "SLI") ctx.setState("input", rest);
  }

  // A header that is not ISCP's, claims less than its own size or more than any message, means the
  // stream is out of step: skip to the next "ISCP" rather than read garbage (or spin on a
  // zero-length packet, or wait for gigabytes).
  function resync() {
    const next = buffer.indexOf(MAGIC, 1, "ascii");
    buffer = next >= 0 ? buffer.slice(next) : buffer.slice(Math.max(0, buffer.length - (MAGIC.length - 1)));
  }

  function drain() {
    while (buffer.length >= HEADER_SIZE) {
      const headerSize = buffer.readUInt32BE(4);
      const dataSize = buffer.readUInt32BE(8);
      const overlong = headerSize > MAX_MESSAGE_BYTES || dataSize > MAX_MESSAGE_BYTES;
      if (buffer.toString("ascii", 0, 4) !== MAGIC || headerSize < HEADER_SIZE || overlong) {
        resync();
        continue;
      }
      if (buffer.length < headerSize + dataSize) return;
      handleMessage(buffer.toString("ascii", headerSize, headerSize + dataSize));
      buffer = buffer.slice(headerSize + dataSize);
    }
  }

  // ---- lifecycle

  ctx.onAction("powerOn", () => send("PWR01"));
  ctx.onAction("powerOff", () => send("PWR00"));
  ctx.onAction("setVolume", (params) => send(volumeCommand(numberParam(params, "level"))));
  ctx.onAction("volumeUp", () => send("MVLUP"));
  ctx.onAction("volumeDown", () => send("MVLDOWN"));
  ctx.onAction("setInput", (params) => send("SLI" + textParam(params, "code")));

  return {
    onConnect() {
      buffer = Buffer.alloc(0);
    },
    onDisconnect() {},
    onData(chunk) {
      buffer = Buffer.concat([buffer, chunk]);
      drain();
    },
  };
}

module.exports = { create };
