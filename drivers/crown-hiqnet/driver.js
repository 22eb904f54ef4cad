"use strict";
// Crown amplifiers over Harman HiQnet: multi-parameter set and get messages to one object,
// addressed by raw parameter numbers. Replies of either kind update the parameters they carry.

const VERSION = 0x02;
const HEADER_LENGTH = 25;
// No parameter message comes near this; a longer length means the stream is out of step, and
// waiting for that many bytes would hold them all.
const MAX_MESSAGE_BYTES = 1024 * 1024;
const SOURCE_ADDRESS = [0xff, 0xfe, 0x00, 0x00, 0x00, 0x00];
const HOP_COUNT = 5;
const MSG_MULTI_PARAM_SET = 0x0100;
const MSG_MULTI_PARAM_GET = 0x0103;
const TYPE_LONG = 0x04; // signed 32-bit; every other type is read as signed 16-bit

const DEFAULT_DEST_DEVICE = "0001";
const DEFAULT_DEST_VD = "00";
const DEFAULT_DEST_OBJECT = "010000";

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

// ---- framing

// A hex setting left-padded to `width` bytes; anything that is not exactly that many bytes of
// hex addresses nothing (all zero).
function hexField(text, width) {
  const digits = String(text).trim().padStart(width * 2, "0");
  if (digits.length !== width * 2 || !/^[0-9A-Fa-f]*$/.test(digits)) return Buffer.alloc(width);
  return Buffer.from(digits, "hex");
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const destination = Buffer.concat([
    hexField(settings.destDevice || DEFAULT_DEST_DEVICE, 2),
    hexField(settings.destVd || DEFAULT_DEST_VD, 1),
    hexField(settings.destObject || DEFAULT_DEST_OBJECT, 3),
  ]);
  let sequence = 0;
  let buffer = Buffer.alloc(0);

  function message(messageId, payload) {
    sequence = (sequence + 1) % 0x10000;
    const header = Buffer.alloc(HEADER_LENGTH);
    header[0] = VERSION;
    header[1] = HEADER_LENGTH;
    header.writeUInt32BE(HEADER_LENGTH + payload.length, 2);
    Buffer.from(SOURCE_ADDRESS).copy(header, 6);
    destination.copy(header, 12);
    header.writeUInt16BE(messageId, 18);
    header.writeUInt16BE(0, 20); // flags
    header[22] = HOP_COUNT;
    header.writeUInt16BE(sequence, 23);
    return Buffer.concat([header, payload]);
  }

  // ---- commands

  function setPayload(paramId, value) {
    const payload = Buffer.alloc(9);
    payload.writeUInt16BE(1, 0);
    payload.writeUInt16BE(paramId, 2);
    payload[4] = TYPE_LONG;
    payload.writeInt32BE(value, 5);
    return payload;
  }

  function getPayload(paramId) {
    const payload = Buffer.alloc(4);
    payload.writeUInt16BE(1, 0);
    payload.writeUInt16BE(paramId, 2);
    return payload;
  }

  const parameterId = (params) => numberParam(params, "paramId") & 0xffff;
  const int32 = (value) => value | 0; // wraps like a 32-bit register; two's complement on the wire

  // ---- parsing

  function readParameters(msg) {
    const end = msg.length;
    if (end < HEADER_LENGTH + 2) return;
    const count = msg.readUInt16BE(HEADER_LENGTH);
    let pos = HEADER_LENGTH + 2;
    for (let i = 0; i < count && pos + 3 <= end; i++) {
      const id = msg.readUInt16BE(pos);
      const type = msg[pos + 2];
      pos += 3;
      const size = type === TYPE_LONG ? 4 : 2;
      if (pos + size > end) return;
      const value = size === 4 ? msg.readInt32BE(pos) : msg.readInt16BE(pos);
      pos += size;
      ctx.setState("parameter.value", value, String(id));
    }
  }

  function drain() {
    while (buffer.length >= 6) {
      const length = buffer.readUInt32BE(2);
      if (length < HEADER_LENGTH || length > MAX_MESSAGE_BYTES) {
        // The stream is out of step and nothing marks the next message: drop what is buffered
        // so later messages are read again.
        ctx.log("HiQnet stream out of step: dropped " + buffer.length + " bytes");
        buffer = Buffer.alloc(0);
        return;
      }
      if (buffer.length < length) return;
      const msg = buffer.slice(0, length);
      buffer = buffer.slice(length);
      const messageId = msg.readUInt16BE(18);
      if (messageId === MSG_MULTI_PARAM_SET || messageId === MSG_MULTI_PARAM_GET) readParameters(msg);
    }
  }

  // ---- lifecycle

  ctx.onAction("setParameter", (params) => {
    const paramId = parameterId(params);
    const value = int32(numberParam(params, "value"));
    ctx.connection.send(message(MSG_MULTI_PARAM_SET, setPayload(paramId, value)));
  });
  ctx.onAction("getParameter", (params) => {
    ctx.connection.send(message(MSG_MULTI_PARAM_GET, getPayload(parameterId(params))));
  });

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
