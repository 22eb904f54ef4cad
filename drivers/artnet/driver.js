"use strict";
// Art-Net 4 nodes and gateways: DMX512 levels sent as ArtDMX datagrams over UDP. The driver keeps
// the whole universe and sends all 512 channels each time one changes; nodes never answer ArtDMX.

const dgram = require("dgram");

const DEFAULT_PORT = 6454;
const CHANNELS = 512;
const HEADER_BYTES = 18;
const OPCODE_DMX = 0x5000;
const PROTOCOL_VERSION = 14;

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

function numberParam(params, key) {
  const value = params[key];
  if (value === undefined || value === null || value === "") throw new Error(`${key} is required`);
  const number = Number(value);
  if (!Number.isFinite(number)) throw new Error(`${key} must be a number`);
  return number;
}

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  // Lives as long as the instance: a reconnect resends what was set before, not a blackout.
  const universe = Buffer.alloc(CHANNELS);
  let sequence = 1;
  let socket = null;

  function universeNumber() {
    const value = Number(settings.universe);
    return typeof settings.universe === "number" || (typeof settings.universe === "string" && settings.universe.trim() !== "")
      ? (Number.isFinite(value) ? clamp(Math.round(value), 0, 32767) : 0)
      : 0;
  }

  function artDmxPacket() {
    const packet = Buffer.alloc(HEADER_BYTES + CHANNELS);
    packet.write("Art-Net\0", 0, "latin1");
    packet.writeUInt16LE(OPCODE_DMX, 8);
    packet.writeUInt16BE(PROTOCOL_VERSION, 10);
    packet[12] = sequence;
    packet[13] = 0; // physical input port
    const number = universeNumber();
    packet[14] = number & 0xff; // SubUni
    packet[15] = (number >> 8) & 0x7f; // Net
    packet.writeUInt16BE(CHANNELS, 16);
    universe.copy(packet, HEADER_BYTES);
    return packet;
  }

  function sendUniverse() {
    if (!socket || !connection.host) return; // nowhere to send yet
    const packet = artDmxPacket();
    // 0 means "no sequencing" to a node, so the count wraps from 255 back to 1.
    sequence = sequence >= 255 ? 1 : sequence + 1;
    socket.send(packet, Number(connection.port) || DEFAULT_PORT, connection.host, (err) => {
      if (err) ctx.log("send failed: " + err.message);
    });
  }

  ctx.onAction("setChannel", (params) => {
    const channel = clamp(Math.round(numberParam(params, "channel")), 1, CHANNELS);
    const value = clamp(Math.round(numberParam(params, "value")), 0, 255);
    universe[channel - 1] = value;
    sendUniverse();
    ctx.setState("device.level", value, String(params.channel));
  });

  ctx.onAction("setChannels", (params) => {
    const startValue = params.start === undefined || params.start === null || params.start === "" ? 1 : Number(params.start);
    if (!Number.isFinite(startValue)) throw new Error("start must be a number");
    if (params.values === undefined || params.values === null) throw new Error("values is required");
    const start = clamp(Math.round(startValue), 1, CHANNELS);
    const items = String(params.values).split(",");
    for (let i = 0; i < items.length && start + i <= CHANNELS; i++) {
      const number = Number(items[i].trim());
      universe[start - 1 + i] = Number.isFinite(number) && items[i].trim() !== "" ? clamp(Math.round(number), 0, 255) : 0;
    }
    sendUniverse();
  });

  ctx.onAction("blackout", () => {
    universe.fill(0);
    sendUniverse();
  });

  return {
    onConnect() {
      socket = dgram.createSocket("udp4");
      socket.on("error", (err) => ctx.log("socket error: " + err.message));
      socket.bind(0, () => {
        try {
          socket.setBroadcast(true); // lets a broadcast address reach every node
        } catch (e) {
          // a node addressed directly still works
        }
      });
    },
    onDisconnect() {
      if (socket) socket.close();
      socket = null;
    },
  };
}

module.exports = { create };
