"use strict";
// Roborock vacuums over miIO: UDP packets on port 54321 with a 32-byte header and a JSON payload
// under AES-128-CBC. A hello packet makes the vacuum answer with its id and clock stamp; every
// request then carries both and an MD5 checksum keyed with the vacuum's token.

const dgram = require("dgram");
const crypto = require("crypto");

const DEFAULT_PORT = 54321;
const HEADER_BYTES = 32;
const MAGIC = 0x2131;
const HELLO_EVERY_MS = 2000;
const HELLO = Buffer.concat([Buffer.from([0x21, 0x31, 0x00, 0x20]), Buffer.alloc(28, 0xff)]);

const md5 = (...parts) => crypto.createHash("md5").update(Buffer.concat(parts)).digest();

// The token's 16 bytes, the AES key and IV derived from it; null for a token of another length.
function keysOf(tokenText) {
  const text = typeof tokenText === "string" ? tokenText.trim() : "";
  if (!/^[0-9a-fA-F]{32}$/.test(text)) return null;
  const token = Buffer.from(text, "hex");
  const key = md5(token);
  return { token, key, iv: md5(key, token) };
}

function create(ctx) {
  const connection = ctx.config.connection || {};
  const keys = keysOf((ctx.config.settings || {}).token);
  let socket = null;
  let helloTimer = null;
  let deviceId = null;
  let stamp = 0;
  let stampAt = 0;
  let requestId = 0;

  function sendPacket(packet) {
    if (!socket || !connection.host) return;
    socket.send(packet, Number(connection.port) || DEFAULT_PORT, connection.host, (err) => {
      if (err) ctx.log("send failed: " + err.message);
    });
  }

  function stopHello() {
    if (helloTimer) helloTimer.cancel();
    helloTimer = null;
  }

  function request(method, params) {
    if (!keys || deviceId === null) return; // no token or no handshake yet
    requestId += 1;
    const cipher = crypto.createCipheriv("aes-128-cbc", keys.key, keys.iv);
    const payload = Buffer.concat([cipher.update(Buffer.from(JSON.stringify({ id: requestId, method, params }))), cipher.final()]);
    const header = Buffer.alloc(HEADER_BYTES);
    header.writeUInt16BE(MAGIC, 0);
    header.writeUInt16BE(HEADER_BYTES + payload.length, 2);
    header.writeUInt32BE(deviceId, 8);
    header.writeUInt32BE((stamp + Math.floor((Date.now() - stampAt) / 1000)) >>> 0, 12);
    keys.token.copy(header, 16);
    md5(header, payload).copy(header, 16);
    sendPacket(Buffer.concat([header, payload]));
  }

  function handlePacket(packet) {
    if (packet.length === HEADER_BYTES) {
      if (deviceId !== null) return; // a bare header after the handshake carries nothing
      deviceId = packet.readUInt32BE(8);
      stamp = packet.readUInt32BE(12);
      stampAt = Date.now();
      ctx.log("miIO handshake complete");
      stopHello();
      request("get_status", []);
      return;
    }
    if (packet.length < HEADER_BYTES || !keys) return;
    let reply;
    try {
      const decipher = crypto.createDecipheriv("aes-128-cbc", keys.key, keys.iv);
      const plain = Buffer.concat([decipher.update(packet.subarray(HEADER_BYTES)), decipher.final()]);
      // some firmware ends the JSON with a NUL byte
      reply = JSON.parse(plain.toString("utf8").replace(/\0+$/, ""));
    } catch (e) {
      ctx.log("Failed to decode Roborock response: " + e.message);
      return;
    }
    const result = reply && typeof reply === "object" ? reply.result : undefined;
    ctx.emitEvent("response", { result });
    const status = Array.isArray(result) ? result[0] : null;
    if (status && typeof status === "object") {
      if ("state" in status) ctx.setState("robot.state", status.state);
      if ("battery" in status) ctx.setState("robot.batteryPercent", status.battery);
    }
  }

  ctx.onAction("start", () => request("app_start", []));
  ctx.onAction("pause", () => request("app_pause", []));
  ctx.onAction("stop", () => request("app_stop", []));
  ctx.onAction("dock", () => request("app_charge", []));

  return {
    onConnect() {
      socket = dgram.createSocket("udp4");
      socket.on("message", handlePacket);
      socket.on("error", (err) => ctx.log("UDP socket error: " + err.message));
      socket.bind(0, () => {
        sendPacket(HELLO);
        helloTimer = ctx.clock.every(HELLO_EVERY_MS, () => sendPacket(HELLO));
      });
    },
    onDisconnect() {
      stopHello();
      if (socket) socket.close();
      socket = null;
      deviceId = null;
    },
  };
}

module.exports = { create };
