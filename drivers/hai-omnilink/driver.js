"use strict";
// HAI/Leviton OmniPro II controllers over OmniLink II: each packet is a sequence number, a type
// and data. A new session gives a session id that, mixed into the controller's key, makes the
// session key; data packets then carry CRC-checked frames under AES-128-ECB with the packet's
// sequence number mixed into the first two bytes of every block.

const crypto = require("crypto");

const HEADER_BYTES = 4;
const PACKET = { newSession: 1, sessionAck: 2, secureRequest: 3, secureAck: 4, data: 32 };
const FRAME_START = 0x21;
const COMMAND_MESSAGE = 0x14;
const MODE = { disarm: 0, day: 1, night: 2, away: 3 };
// A controller's data packet is a few blocks; more than this buffered means the stream is lost.
const MAX_BUFFERED = 64 * 1024;

// CRC-16/ARC: reflected polynomial 0xA001, starting at 0.
function crc16(bytes) {
  let crc = 0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; bit++) crc = crc & 1 ? (crc >>> 1) ^ 0xa001 : crc >>> 1;
  }
  return crc;
}

function ecb(decrypting, key, data) {
  const cipher = decrypting ? crypto.createDecipheriv("aes-128-ecb", key, null) : crypto.createCipheriv("aes-128-ecb", key, null);
  cipher.setAutoPadding(false);
  return Buffer.concat([cipher.update(data), cipher.final()]);
}

function zeroFilled(bytes) {
  const out = Buffer.alloc(Math.max(16, Math.ceil(bytes.length / 16) * 16));
  bytes.copy(out);
  return out;
}

// The controller's key as 16 bytes: its hex digits completed with "0" to 32; null if not hex.
function controllerKey(setting) {
  const text = setting === undefined || setting === null ? "" : String(setting).trim();
  if (!/^[0-9a-fA-F]*$/.test(text)) return null;
  return Buffer.from(text.padEnd(32, "0").slice(0, 32), "hex");
}

function numberParam(params, key, fallback, low, high) {
  const raw = params[key];
  const value = raw === undefined || raw === null || raw === "" ? fallback : Number(raw);
  if (!Number.isInteger(value) || value < low || value > high) throw new Error(`${key} must be a whole number from ${low} to ${high}`);
  return value;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  let buffer = Buffer.alloc(0);
  let sequence = 0;
  let received = 0;
  let sessionKey = null;

  function sendPacket(type, data) {
    sequence = (sequence + 1) & 0xffff;
    const header = Buffer.from([sequence >> 8, sequence & 0xff, type, 0]);
    ctx.connection.send(Buffer.concat([header, data]));
  }

  // The frame's blocks with the sequence number mixed in, then enciphered (or the reverse).
  function encryptFrame(frame, seq) {
    const blocks = zeroFilled(frame);
    for (let i = 0; i < blocks.length; i += 16) {
      blocks[i] ^= (seq >> 8) & 0xff;
      blocks[i + 1] ^= seq & 0xff;
    }
    return ecb(false, sessionKey, blocks);
  }

  function decryptFrame(data, seq) {
    const blocks = ecb(true, sessionKey, data);
    for (let i = 0; i < blocks.length; i += 16) {
      blocks[i] ^= (seq >> 8) & 0xff;
      blocks[i + 1] ^= seq & 0xff;
    }
    return blocks;
  }

  function sendFrame(messageType, payload) {
    if (!sessionKey) return;
    const body = Buffer.concat([Buffer.from([FRAME_START, payload.length + 2, messageType]), payload]);
    const crc = crc16(body);
    const frame = Buffer.concat([body, Buffer.from([crc & 0xff, crc >> 8])]);
    const seq = (sequence + 1) & 0xffff;
    sendPacket(PACKET.data, encryptFrame(frame, seq));
  }

  function handlePacket(type, data) {
    if (type === PACKET.sessionAck) {
      const key = controllerKey(settings.key);
      if (!key) {
        ctx.log("The encryption key must be hex digits: no secure session");
        return;
      }
      const sessionId = data.subarray(Math.max(0, data.length - 5));
      for (let i = 0; i < sessionId.length; i++) key[11 + i] ^= sessionId[i];
      sessionKey = key;
      sendPacket(PACKET.secureRequest, ecb(false, sessionKey, zeroFilled(Buffer.from(sessionId))));
    } else if (type === PACKET.secureAck) {
      ctx.log("OmniLink II session established");
      ctx.emitEvent("connected");
    } else if (type === PACKET.data && sessionKey) {
      received = (received + 1) & 0xffff;
      try {
        decryptFrame(data, received); // read only to keep in step with the controller
      } catch (e) {
        ctx.log("Failed to decrypt inbound frame: " + e.message);
      }
    }
  }

  function onData(chunk) {
    buffer = Buffer.concat([buffer, chunk]);
    if (buffer.length > MAX_BUFFERED) {
      buffer = Buffer.alloc(0);
      return;
    }
    while (buffer.length >= HEADER_BYTES) {
      const type = buffer[2];
      if (type === PACKET.data) {
        const length = Math.ceil((buffer.length - HEADER_BYTES) / 16) * 16;
        if (length === 0 || buffer.length < HEADER_BYTES + length) return;
        const data = buffer.subarray(HEADER_BYTES, HEADER_BYTES + length);
        buffer = buffer.subarray(HEADER_BYTES + length);
        handlePacket(type, data);
      } else {
        const data = buffer.subarray(HEADER_BYTES);
        buffer = Buffer.alloc(0);
        handlePacket(type, data);
        return;
      }
    }
  }

  function arm(mode, params) {
    const area = numberParam(params, "area", 1, 1, 255);
    const code = numberParam(settings, "codeNumber", 1, 1, 255);
    sendFrame(COMMAND_MESSAGE, Buffer.from([48 + mode, code, 0, area]));
  }

  ctx.onAction("armAway", (params) => arm(MODE.away, params));
  ctx.onAction("armDay", (params) => arm(MODE.day, params));
  ctx.onAction("armNight", (params) => arm(MODE.night, params));
  ctx.onAction("disarm", (params) => arm(MODE.disarm, params));

  return {
    onConnect() {
      buffer = Buffer.alloc(0);
      sessionKey = null;
      sequence = 0;
      received = 0;
      sendPacket(PACKET.newSession, Buffer.alloc(0));
    },
    onDisconnect() {
      sessionKey = null;
    },
    onData,
  };
}

module.exports = { create };
