"use strict";
// Paradox Spectra/Magellan panels through an IP150 module. Every frame is a 16-byte header and a
// body padded with 0xEE to whole AES blocks. The module takes its own password as the first key
// (AES-256-ECB) and hands out a session key; panel messages then pass through it under that key,
// and the panel's PC password logs the session in.

const crypto = require("crypto");

const HEADER_BYTES = 16;
const START = 0xaa;
const TYPE = { ipResponse: 1, serialResponse: 2, ipRequest: 3, serialRequest: 4 };
const COMMAND = { connect: 0xf0, keepAlive: 0xf2, uploadDownload: 0xf3, toggleKeepAlive: 0xf8, passThrough: 0x00 };
const DEFAULT_MODULE_PASSWORD = "kimbert";
const DEFAULT_PC_PASSWORD = "0000";
const ACTION = { stay: 0x01, full: 0x04, disarm: 0x05 };
// A body never comes near this; a longer length means the stream is out of step.
const MAX_BODY_BYTES = 4096;

// The password's bytes, zero-filled or cut to the 32 bytes of an AES-256 key.
function aes256Key(bytes) {
  const key = Buffer.alloc(32);
  Buffer.from(bytes).copy(key, 0, 0, 32);
  return key;
}

function padded(payload) {
  const length = Math.ceil(payload.length / 16) * 16;
  const out = Buffer.alloc(length, 0xee);
  payload.copy(out);
  return out;
}

function ecb(decrypting, key, data) {
  const cipher = decrypting ? crypto.createDecipheriv("aes-256-ecb", key, null) : crypto.createCipheriv("aes-256-ecb", key, null);
  cipher.setAutoPadding(false);
  return Buffer.concat([cipher.update(data), cipher.final()]);
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const moduleKey = aes256Key(Buffer.from(settings.modulePassword ? String(settings.modulePassword) : DEFAULT_MODULE_PASSWORD, "utf8"));
  let buffer = Buffer.alloc(0);
  let sessionKey = null;
  let loginStep = "none"; // "initiated" after 0x72, "initializing" after the PC password, then "done"

  function frame(type, command, payload, key) {
    const body = key ? ecb(false, key, padded(payload)) : padded(payload);
    const header = Buffer.alloc(HEADER_BYTES);
    header[0] = START;
    header.writeUInt16LE(body.length, 1);
    header[3] = type;
    header[4] = key ? 0x01 : 0x00;
    header[5] = command;
    header[9] = key ? 0x01 : 0x00;
    header[10] = 0xee;
    header[11] = 0xee;
    return Buffer.concat([header, body]);
  }

  function sendIp(command, payload, key) {
    ctx.connection.send(frame(TYPE.ipRequest, command, payload, key));
  }

  function sendToPanel(message) {
    if (!sessionKey) return;
    let sum = 0;
    for (const byte of message) sum += byte;
    ctx.connection.send(frame(TYPE.serialRequest, COMMAND.passThrough, Buffer.concat([message, Buffer.from([sum & 0xff])]), sessionKey));
  }

  // The PC password as its two bytes; null when it is not up to four hex digits.
  function pcPasswordBytes() {
    const text = settings.pcPassword ? String(settings.pcPassword).trim() : DEFAULT_PC_PASSWORD;
    if (!/^[0-9a-fA-F]{1,4}$/.test(text)) return null;
    return Buffer.from(text.padStart(4, "0"), "hex");
  }

  function handleIp(header, body) {
    const command = header[5];
    if (command === COMMAND.connect) {
      let plain = body;
      if (header[9] === 0x01) {
        try {
          plain = ecb(true, moduleKey, body);
        } catch (e) {
          ctx.log("Failed to decrypt IP150 reply: " + e.message);
          return;
        }
      }
      const status = plain.length > 0 ? plain[0] : -1;
      if (status !== 0x00 || plain.length < 17) {
        ctx.log(`IP150 login failed (status ${status})`);
        ctx.emitEvent("loginFailed");
        return;
      }
      // The module hands out 16 bytes; the panel messages use AES-256, so they are zero-filled
      // to its 32-byte key like the module password.
      sessionKey = aes256Key(plain.subarray(1, 17));
      ctx.log("IP150 session established");
      sendIp(COMMAND.keepAlive, Buffer.alloc(0), null);
      loginStep = "initiated";
      sendToPanel(Buffer.from([0x72]));
    } else if (command === COMMAND.keepAlive) {
      sendIp(COMMAND.uploadDownload, Buffer.alloc(0), null);
    } else if (command === COMMAND.uploadDownload) {
      sendIp(COMMAND.toggleKeepAlive, Buffer.alloc(0), null);
    }
  }

  function handlePanel(message) {
    if (loginStep === "initiated") {
      const password = pcPasswordBytes();
      if (!password) {
        ctx.log("PC password must be up to 4 hex digits: not logging in");
        loginStep = "none";
        ctx.emitEvent("loginFailed");
        return;
      }
      const initialize = Buffer.alloc(37);
      password.copy(initialize, 5);
      loginStep = "initializing";
      sendToPanel(initialize);
      return;
    }
    if (loginStep !== "initializing" || message.length === 0) return;
    if (message[0] === 0x10) {
      loginStep = "done";
      ctx.log("Logged into panel");
      ctx.emitEvent("connected");
    } else if (message[0] === 0x70 || message[0] === 0x00) {
      loginStep = "none";
      ctx.log("Panel login rejected (wrong PC Password?)");
      ctx.emitEvent("loginFailed");
    }
  }

  function onData(chunk) {
    buffer = Buffer.concat([buffer, chunk]);
    while (buffer.length >= HEADER_BYTES) {
      if (buffer[0] !== START) {
        // out of step: look for the next start byte
        const next = buffer.indexOf(START);
        buffer = next >= 0 ? buffer.subarray(next) : Buffer.alloc(0);
        continue;
      }
      const length = buffer.readUInt16LE(1);
      if (length > MAX_BODY_BYTES) {
        const next = buffer.indexOf(START, 1);
        buffer = next >= 0 ? buffer.subarray(next) : Buffer.alloc(0);
        continue;
      }
      if (buffer.length < HEADER_BYTES + length) return;
      const header = buffer.subarray(0, HEADER_BYTES);
      const body = buffer.subarray(HEADER_BYTES, HEADER_BYTES + length);
      buffer = buffer.subarray(HEADER_BYTES + length);
      if (header[3] === TYPE.ipResponse) {
        handleIp(header, body);
      } else if (header[3] === TYPE.serialResponse && sessionKey) {
        let message;
        try {
          message = ecb(true, sessionKey, body);
        } catch (e) {
          ctx.log("Failed to decrypt panel frame: " + e.message);
          continue;
        }
        handlePanel(message);
      }
    }
  }

  // Partitions count from 1 and the panel from 0; 0 or less names the first partition.
  function partitionParam(params) {
    const value = params.partition === undefined || params.partition === null || params.partition === "" ? 1 : Number(params.partition);
    if (!Number.isInteger(value) || value > 256) throw new Error("partition must be a whole number up to 256");
    return value;
  }

  function panelAction(action, params) {
    const partition = partitionParam(params);
    const message = Buffer.alloc(35);
    message[0] = 0x40;
    message[2] = action;
    message[3] = Math.max(0, partition - 1);
    sendToPanel(message);
  }

  ctx.onAction("armAway", (params) => panelAction(ACTION.full, params));
  ctx.onAction("armStay", (params) => panelAction(ACTION.stay, params));
  ctx.onAction("disarm", (params) => panelAction(ACTION.disarm, params));

  return {
    onConnect() {
      buffer = Buffer.alloc(0);
      sessionKey = null;
      loginStep = "none";
      sendIp(COMMAND.connect, moduleKey, moduleKey); // the module proves we know its password
    },
    onDisconnect() {
      sessionKey = null;
      loginStep = "none";
    },
    onData,
  };
}

module.exports = { create };
