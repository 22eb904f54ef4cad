"use strict";
// ESPHome devices over the native API without encryption: frames of a 0x00 byte, the payload
// length and the message type as varints, then a protocol-buffer message. The driver follows one
// light or switch entity by its key.

const MESSAGE = {
  helloRequest: 1,
  helloResponse: 2,
  connectRequest: 3,
  connectResponse: 4,
  pingRequest: 7,
  subscribeStates: 20,
  lightState: 24,
  switchState: 26,
  lightCommand: 32,
  switchCommand: 33,
};
const WIRE = { varint: 0, fixed64: 1, lengthDelimited: 2, fixed32: 5 };
const PING_MS = 15000;
// ESPHome messages are small; a longer payload, or a stream the driver can't read (the encrypted
// transport), is not kept beyond this.
const MAX_PAYLOAD_BYTES = 64 * 1024;
const MAX_BUFFERED = 2 * MAX_PAYLOAD_BYTES;
// A frame's length and type are 32-bit numbers: five varint bytes at most.
const MAX_HEADER_VARINT_BYTES = 5;

// ---- protocol buffers: only what these messages need

function varint(value) {
  const bytes = [];
  let n = value;
  while (n > 0x7f) {
    bytes.push((n % 128) | 0x80);
    n = Math.floor(n / 128);
  }
  bytes.push(n);
  return Buffer.from(bytes);
}

const tag = (field, wire) => varint(field * 8 + wire);
const varintField = (field, value) => Buffer.concat([tag(field, WIRE.varint), varint(value)]);

function textField(field, text) {
  const bytes = Buffer.from(text, "utf8");
  return Buffer.concat([tag(field, WIRE.lengthDelimited), varint(bytes.length), bytes]);
}

function fixed32Field(field, value) {
  const bytes = Buffer.alloc(4);
  bytes.writeUInt32LE(value >>> 0, 0);
  return Buffer.concat([tag(field, WIRE.fixed32), bytes]);
}

function floatField(field, value) {
  const bytes = Buffer.alloc(4);
  bytes.writeFloatLE(value, 0);
  return Buffer.concat([tag(field, WIRE.fixed32), bytes]);
}

// A varint at `offset`: { value, next }, or null when the bytes end first.
function readVarint(bytes, offset) {
  let value = 0;
  let scale = 1;
  for (let i = offset; i < bytes.length; i++) {
    value += (bytes[i] & 0x7f) * scale;
    if (!(bytes[i] & 0x80)) return { value, next: i + 1 };
    scale *= 128;
    if (scale > 2 ** 63) throw new Error("varint too long");
  }
  return null;
}

// A frame header's varint: { value, next }, null when the bytes end first, or { bad: true } when
// it runs past five bytes.
function readHeaderVarint(bytes, offset) {
  let value = 0;
  let scale = 1;
  for (let i = offset; i < bytes.length; i++) {
    if (i - offset >= MAX_HEADER_VARINT_BYTES) return { bad: true };
    value += (bytes[i] & 0x7f) * scale;
    if (!(bytes[i] & 0x80)) return { value, next: i + 1 };
    scale *= 128;
  }
  return null;
}

// Fields by number: varints as numbers, fixed32 as their 4 bytes, length-delimited as bytes.
// Reading stops at a field cut short or of an unknown wire type; a varint longer than ten bytes
// makes the whole message unreadable (null).
function decodeFields(bytes) {
  try {
    return readFields(bytes);
  } catch (e) {
    return null;
  }
}

function readFields(bytes) {
  const fields = {};
  let offset = 0;
  while (offset < bytes.length) {
    const key = readVarint(bytes, offset);
    if (!key) break;
    const field = Math.floor(key.value / 8);
    const wire = key.value % 8;
    offset = key.next;
    if (wire === WIRE.varint) {
      const v = readVarint(bytes, offset);
      if (!v) break;
      fields[field] = v.value;
      offset = v.next;
    } else if (wire === WIRE.fixed32) {
      if (offset + 4 > bytes.length) break;
      fields[field] = bytes.subarray(offset, offset + 4);
      offset += 4;
    } else if (wire === WIRE.fixed64) {
      offset += 8;
    } else if (wire === WIRE.lengthDelimited) {
      const length = readVarint(bytes, offset);
      if (!length || length.next + length.value > bytes.length) break;
      fields[field] = bytes.subarray(length.next, length.next + length.value);
      offset = length.next + length.value;
    } else {
      break;
    }
  }
  return fields;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const keyNumber = Number(settings.entityKey);
  const entityKey =
    settings.entityKey !== "" && settings.entityKey !== null && Number.isInteger(keyNumber) && keyNumber >= 0 && keyNumber <= 0xffffffff
      ? keyNumber
      : null;
  let buffer = Buffer.alloc(0);
  let ping = null;

  function send(type, payload) {
    ctx.connection.send(Buffer.concat([Buffer.from([0x00]), varint(payload.length), varint(type), payload]));
  }

  function stopPing() {
    if (ping) ping.cancel();
    ping = null;
  }

  function handleState(type, fields) {
    if (!fields[1] || fields[1].length !== 4 || fields[1].readUInt32LE(0) !== entityKey) return;
    const on = fields[2] === 1;
    ctx.setState("entity.on", on);
    if (type === MESSAGE.lightState && fields[3] && fields[3].length === 4) {
      ctx.setState("entity.brightness", Math.round(fields[3].readFloatLE(0) * 100));
    }
    ctx.emitEvent("stateChanged", { key: entityKey, state: on });
  }

  function handleMessage(type, payload) {
    const fields = decodeFields(payload);
    if (fields === null) {
      ctx.log(`Unreadable ESPHome message (type ${type}) skipped`);
      return;
    }
    if (type === MESSAGE.helloResponse) {
      send(MESSAGE.connectRequest, textField(1, settings.password ? String(settings.password) : ""));
    } else if (type === MESSAGE.connectResponse) {
      if (fields[1]) {
        ctx.log("ESPHome API rejected the password");
        return;
      }
      ctx.log("Connected to ESPHome native API");
      send(MESSAGE.subscribeStates, Buffer.alloc(0));
      stopPing();
      ping = ctx.clock.every(PING_MS, () => send(MESSAGE.pingRequest, Buffer.alloc(0)));
      ctx.emitEvent("connected", {});
    } else if (type === MESSAGE.switchState || type === MESSAGE.lightState) {
      handleState(type, fields);
    }
  }

  // The stream is out of step (a header no frame has, or a byte where a preamble should be): skip
  // to the next preamble byte after `from` and read on from there.
  function resync(from) {
    const next = buffer.indexOf(0x00, from);
    buffer = next >= 0 ? buffer.subarray(next) : Buffer.alloc(0);
  }

  function onData(chunk) {
    buffer = Buffer.concat([buffer, chunk]);
    while (buffer.length > 0) {
      if (buffer[0] !== 0x00) {
        resync(0);
        continue;
      }
      if (buffer.length < 3) break;
      const length = readHeaderVarint(buffer, 1);
      if (length && (length.bad || length.value > MAX_PAYLOAD_BYTES)) {
        resync(1); // no real message is this long
        continue;
      }
      const type = length && readHeaderVarint(buffer, length.next);
      if (type && type.bad) {
        resync(1);
        continue;
      }
      if (!length || !type) break;
      if (buffer.length < type.next + length.value) break;
      const payload = buffer.subarray(type.next, type.next + length.value);
      buffer = buffer.subarray(type.next + length.value);
      handleMessage(type.value, payload);
    }
    // What is left is the start of one frame no longer than a message; this only guards that.
    if (buffer.length > MAX_BUFFERED) buffer = Buffer.alloc(0);
  }

  function requireKey() {
    if (entityKey === null) throw new Error("entityKey must be the entity's key, a whole number");
    return entityKey;
  }

  ctx.onAction("turnOn", () => send(MESSAGE.switchCommand, Buffer.concat([fixed32Field(1, requireKey()), varintField(2, 1)])));
  ctx.onAction("turnOff", () => send(MESSAGE.switchCommand, Buffer.concat([fixed32Field(1, requireKey()), varintField(2, 0)])));
  ctx.onAction("setBrightness", (params) => {
    const value = Number(params.value);
    if (params.value === undefined || params.value === null || params.value === "" || !Number.isFinite(value)) {
      throw new Error("value must be a number");
    }
    send(
      MESSAGE.lightCommand,
      Buffer.concat([
        fixed32Field(1, requireKey()),
        varintField(2, 1), // has state
        varintField(3, 1), // state: on
        varintField(4, 1), // has brightness
        floatField(5, Math.min(100, Math.max(0, value)) / 100),
      ]),
    );
  });

  return {
    onConnect() {
      buffer = Buffer.alloc(0);
      stopPing();
      send(MESSAGE.helloRequest, textField(1, "vorn"));
    },
    onDisconnect() {
      stopPing();
    },
    onData,
  };
}

module.exports = { create };
