"use strict";
// Broadlink IR/RF blasters over UDP: a 56-byte header with a checksum, then an AES-128-CBC
// payload. The blaster first takes an authentication under its fixed default key and answers
// with its device id and a session key for everything after.

const dgram = require("dgram");
const crypto = require("crypto");

const DEFAULT_PORT = 80;
const DEFAULT_DEVICE_TYPE = 0x2712;
const HEADER_BYTES = 0x38;
const COMMAND = { authenticate: 0x65, command: 0x6a, authenticated: 0xe9, learnedA: 0xee, learnedB: 0xef };
// The default key every blaster knows for the authentication exchange, kept in two pieces.
const DEFAULT_KEY = Buffer.from("097628343fe99e23" + "765c1513accf8b02", "hex");
const DEFAULT_IV = Buffer.from("a4f19c03be7d2861f0c5d93e7a1b4c02", "hex");
const PAYLOAD = { sendCode: [0x02, 0, 0, 0], enterLearning: [0x03, 0, 0, 0], readLearned: [0x04, 0, 0, 0] };

function authenticationPayload() {
  const payload = Buffer.alloc(0x50);
  payload.fill(0x31, 0x04, 0x10);
  payload[0x1e] = 0x01;
  payload[0x2d] = 0x01;
  payload.write("Vorn", 0x30, "ascii");
  return payload;
}

// The payload zero-filled to whole AES blocks, then enciphered without padding of its own.
function encrypt(key, plain) {
  const filled = Buffer.alloc(Math.ceil(plain.length / 16) * 16);
  plain.copy(filled);
  const cipher = crypto.createCipheriv("aes-128-cbc", key, DEFAULT_IV);
  cipher.setAutoPadding(false);
  return Buffer.concat([cipher.update(filled), cipher.final()]);
}

function decrypt(key, enciphered) {
  const decipher = crypto.createDecipheriv("aes-128-cbc", key, DEFAULT_IV);
  decipher.setAutoPadding(false);
  return Buffer.concat([decipher.update(enciphered), decipher.final()]);
}

// Code bytes from hex text; white space only separates. Anything else is refused rather than cut short.
function codeBytes(text, what) {
  const digits = String(text).replace(/\s+/g, "");
  if (digits === "" || digits.length % 2 !== 0 || !/^[0-9a-fA-F]+$/.test(digits)) {
    throw new Error(`${what} must be hex digits in pairs`);
  }
  return Buffer.from(digits, "hex");
}

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const deviceTypeNumber = Number(settings.deviceType);
  const deviceType =
    settings.deviceType !== "" && settings.deviceType !== null && Number.isInteger(deviceTypeNumber) && deviceTypeNumber >= 0
      ? deviceTypeNumber & 0xffff
      : DEFAULT_DEVICE_TYPE;
  let counter = crypto.randomInt(0, 0x10000);
  let socket = null;
  let authenticated = false;
  let deviceId = Buffer.alloc(4);
  let sessionKey = null;

  function packet(command, payload, key) {
    counter = (counter + 1) & 0xffff;
    const enciphered = encrypt(key, payload);
    const header = Buffer.alloc(HEADER_BYTES);
    header.writeUInt16LE(0x5aa5, 0x00);
    header.writeUInt16LE(deviceType, 0x24);
    header.writeUInt16LE(command, 0x26);
    header.writeUInt16LE(counter, 0x28);
    deviceId.copy(header, 0x30);
    let sum = 0xbeaf;
    for (const byte of header) sum += byte;
    for (const byte of enciphered) sum += byte;
    header.writeUInt16LE(sum & 0xffff, 0x20);
    return Buffer.concat([header, enciphered]);
  }

  function send(command, payload, key) {
    if (!socket || !connection.host) return;
    socket.send(packet(command, payload, key), Number(connection.port) || DEFAULT_PORT, connection.host, (err) => {
      if (err) ctx.log("send failed: " + err.message);
    });
  }

  function sendCommand(payload) {
    send(COMMAND.command, payload, sessionKey);
  }

  function sendCode(bytes) {
    if (!authenticated) {
      ctx.log("Not authenticated yet - cannot send code");
      return;
    }
    sendCommand(Buffer.concat([Buffer.from(PAYLOAD.sendCode), bytes]));
  }

  function handlePacket(message) {
    if (message.length < HEADER_BYTES) return;
    const command = message.readUInt16LE(0x26);
    if (command === COMMAND.authenticated && !authenticated) {
      let plain;
      try {
        plain = decrypt(DEFAULT_KEY, message.subarray(HEADER_BYTES));
      } catch (e) {
        ctx.log("Failed to decode authentication reply: " + e.message);
        return;
      }
      if (plain.length < 20) return; // too short to hold an id and a key
      deviceId = Buffer.from(plain.subarray(0, 4));
      sessionKey = Buffer.from(plain.subarray(4, 20));
      authenticated = true;
      ctx.log("Broadlink authenticated");
      ctx.emitEvent("authenticated");
      return;
    }
    if (command === COMMAND.learnedA || command === COMMAND.learnedB) {
      try {
        if (!sessionKey) throw new Error("not authenticated");
        const plain = decrypt(sessionKey, message.subarray(HEADER_BYTES));
        if (plain.length > 4) {
          const hex = plain.subarray(4).toString("hex");
          ctx.setState("learned.code", hex);
          ctx.emitEvent("codeLearned", { hex });
        }
      } catch (e) {
        ctx.log("Failed to decode learned code: " + e.message);
      }
    }
  }

  ctx.onAction("sendCode", (params) => {
    if (params.name === undefined || params.name === null || params.name === "") throw new Error("name is required");
    const name = String(params.name);
    const codes = settings.storedCodes && typeof settings.storedCodes === "object" ? settings.storedCodes : {};
    if (!Object.prototype.hasOwnProperty.call(codes, name)) {
      ctx.log(`No stored code named "${name}"`);
      return;
    }
    sendCode(codeBytes(codes[name], `stored code "${name}"`));
  });
  ctx.onAction("sendRawHex", (params) => {
    if (params.hex === undefined || params.hex === null || params.hex === "") throw new Error("hex is required");
    sendCode(codeBytes(params.hex, "hex"));
  });
  ctx.onAction("enterLearning", () => {
    if (authenticated) sendCommand(Buffer.from(PAYLOAD.enterLearning));
  });
  ctx.onAction("readLearned", () => {
    if (authenticated) sendCommand(Buffer.from(PAYLOAD.readLearned));
  });

  return {
    onConnect() {
      socket = dgram.createSocket("udp4");
      socket.on("message", handlePacket);
      socket.on("error", (err) => ctx.log("UDP socket error: " + err.message));
      socket.bind(0, () => send(COMMAND.authenticate, authenticationPayload(), DEFAULT_KEY));
    },
    onDisconnect() {
      if (socket) socket.close();
      socket = null;
      authenticated = false;
    },
  };
}

module.exports = { create };
