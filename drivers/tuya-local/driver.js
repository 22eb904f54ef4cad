"use strict";
// Tuya / SmartLife devices on the local network, protocol 3.3: framed packets with a CRC-32,
// carrying JSON under AES-128-ECB keyed with the device's local key.

const crypto = require("crypto");

const PREFIX = 0x000055aa;
const PREFIX_BYTES = Buffer.from([0x00, 0x00, 0x55, 0xaa]);
const SUFFIX = 0x0000aa55;
const COMMAND = { control: 7, status: 8, heartbeat: 9, query: 10 };
const HEARTBEAT_MS = 6000;
const VERSION_HEADER = Buffer.concat([Buffer.from("3.3", "ascii"), Buffer.alloc(12)]);
// A device's packet is a few hundred bytes; a larger length means the stream is out of step.
const MAX_PACKET_LENGTH = 64 * 1024;

// CRC-32 (IEEE 802.3).
const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) crc = CRC_TABLE[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const deviceId = settings.deviceId === undefined || settings.deviceId === null ? "" : String(settings.deviceId);
  const localKey = settings.localKey ? Buffer.from(String(settings.localKey), "utf8") : null;
  const switchDp = settings.switchDp ? String(settings.switchDp) : "1";
  const brightnessDp = settings.brightnessDp ? String(settings.brightnessDp) : "2";
  let buffer = Buffer.alloc(0);
  let sequence = 0;
  let heartbeat = null;

  const keyUsable = localKey !== null && localKey.length === 16;
  let keyWarned = false;

  function checkedKey() {
    if (!keyUsable) throw new Error("localKey must be 16 characters");
    return localKey;
  }

  function encrypt(text) {
    const plain = Buffer.from(text, "utf8");
    const pad = 16 - (plain.length % 16);
    const cipher = crypto.createCipheriv("aes-128-ecb", checkedKey(), null);
    cipher.setAutoPadding(false);
    return Buffer.concat([cipher.update(Buffer.concat([plain, Buffer.alloc(pad, pad)])), cipher.final()]);
  }

  function decrypt(data) {
    const decipher = crypto.createDecipheriv("aes-128-ecb", checkedKey(), null);
    decipher.setAutoPadding(false);
    const plain = Buffer.concat([decipher.update(data), decipher.final()]);
    const pad = plain.length > 0 ? plain[plain.length - 1] : 0;
    if (pad < 1 || pad > 16 || pad > plain.length) throw new Error("bad padding");
    return plain.subarray(0, plain.length - pad);
  }

  function send(command, json) {
    if (!keyUsable) {
      if (!keyWarned) ctx.log("The local key must be 16 characters: nothing is sent to the device");
      keyWarned = true;
      return;
    }
    const payload = Buffer.concat([VERSION_HEADER, encrypt(JSON.stringify(json))]);
    const head = Buffer.alloc(16);
    head.writeUInt32BE(PREFIX, 0);
    head.writeUInt32BE(sequence >>> 0, 4);
    head.writeUInt32BE(command, 8);
    head.writeUInt32BE(payload.length + 8, 12);
    sequence = (sequence + 1) >>> 0;
    const body = Buffer.concat([head, payload]);
    const tail = Buffer.alloc(8);
    tail.writeUInt32BE(crc32(body), 0);
    tail.writeUInt32BE(SUFFIX, 4);
    ctx.connection.send(Buffer.concat([body, tail]));
  }

  const now = () => String(Math.floor(Date.now() / 1000));
  const control = (dps) => send(COMMAND.control, { devId: deviceId, uid: deviceId, t: now(), dps });
  const query = () => send(COMMAND.query, { devId: deviceId, uid: deviceId, t: now() });

  function handlePacket(command, payload) {
    if (![COMMAND.status, COMMAND.control, COMMAND.query].includes(command) || payload.length === 0) return;
    let json;
    try {
      const head = payload.subarray(0, 3).toString("latin1");
      const data = head === "3.3" || head === "3.1" ? payload.subarray(15) : payload;
      const plain = localKey ? decrypt(data) : data;
      json = JSON.parse(plain.toString("utf8"));
    } catch (e) {
      ctx.log("Failed to decode Tuya packet: " + e.message);
      return;
    }
    const dps = json && typeof json === "object" ? json.dps : null;
    if (!dps || typeof dps !== "object") return;
    if (switchDp in dps) ctx.setState("power.on", Boolean(dps[switchDp]));
    if (brightnessDp in dps && typeof dps[brightnessDp] === "number") ctx.setState("power.brightness", dps[brightnessDp]);
    ctx.emitEvent("statusUpdate", { dps });
  }

  function onData(chunk) {
    buffer = Buffer.concat([buffer, chunk]);
    while (buffer.length >= 16) {
      const length = buffer.readUInt32BE(12);
      if (buffer.readUInt32BE(0) !== PREFIX || length < 8 || length > MAX_PACKET_LENGTH) {
        // out of step: look for the next prefix, keeping the last bytes in case one is cut by the read
        const next = buffer.indexOf(PREFIX_BYTES, 1);
        buffer = buffer.subarray(next >= 0 ? next : buffer.length - (PREFIX_BYTES.length - 1));
        continue;
      }
      if (buffer.length < 16 + length) return;
      const command = buffer.readUInt32BE(8);
      const payload = buffer.subarray(16, 16 + length - 8);
      buffer = buffer.subarray(16 + length);
      handlePacket(command, payload);
    }
  }

  ctx.onAction("turnOn", () => control({ [switchDp]: true }));
  ctx.onAction("turnOff", () => control({ [switchDp]: false }));
  ctx.onAction("setBrightness", (params) => {
    const value = Number(params.value);
    if (params.value === undefined || params.value === null || params.value === "" || !Number.isFinite(value)) {
      throw new Error("value must be a number");
    }
    control({ [brightnessDp]: Math.round(Math.min(1000, Math.max(0, value))) });
  });
  ctx.onAction("setDp", (params) => {
    if (params.dp === undefined || params.dp === null || params.dp === "") throw new Error("dp is required");
    if (params.value === undefined || params.value === null) throw new Error("value is required");
    // a line break in a data point id or value is a typing slip, never what a device expects
    if (/[\r\n]/.test(String(params.dp))) throw new Error("dp must not contain a line break");
    if (typeof params.value === "string" && /[\r\n]/.test(params.value)) throw new Error("value must not contain a line break");
    let value = params.value;
    if (typeof value === "string") {
      try {
        value = JSON.parse(value);
      } catch (e) {
        // plain text stays text
      }
    }
    control({ [String(params.dp)]: value });
  });
  ctx.onAction("query", query);

  return {
    onConnect() {
      buffer = Buffer.alloc(0);
      sequence = 0;
      if (heartbeat) heartbeat.cancel();
      heartbeat = ctx.clock.every(HEARTBEAT_MS, () => send(COMMAND.heartbeat, {}));
      query();
    },
    onDisconnect() {
      if (heartbeat) heartbeat.cancel();
      heartbeat = null;
    },
    onData,
  };
}

module.exports = { create };
