"use strict";
// A plug or sensor behind an MQTT broker that follows the "state"/"set" convention: it reports ON
// or OFF on <base>/state and takes ON or OFF on <base>/set. The driver is a minimal MQTT 3.1.1
// client of its own over the runtime's TCP connection: QoS 0 only, so nothing is acknowledged,
// retried or stored.

const DEFAULT_BASE_TOPIC = "home/plug1";
const DEFAULT_CLIENT_ID = "vorn-mqtt-plug";
const KEEP_ALIVE_SECONDS = 60;
const PING_INTERVAL_MS = 20000; // well inside the keep-alive, so the broker never gives up on us
const STATE_PACKET_ID = 1;

const CONNECT = 0x10;
const PUBLISH = 0x30; // QoS 0, not retained
const SUBSCRIBE = 0x82;
const PINGREQ = 0xc0;
const CONNACK_TYPE = 2;
const PUBLISH_TYPE = 3;
const PROTOCOL_LEVEL = 4; // MQTT 3.1.1
const CLEAN_SESSION = 0x02;

// A plug's state is one word. A packet claiming more than this is no plug's, and waiting for its
// body would hold the receive buffer without end: the connection is dropped instead.
const MAX_PACKET_BYTES = 256 * 1024;
const MAX_LENGTH_BYTES = 4; // the remaining length never takes more in MQTT 3.1.1
const CONNACK_REFUSALS = {
  1: "unacceptable protocol version",
  2: "client id rejected",
  3: "server unavailable",
  4: "bad user name or password",
  5: "not authorized",
};

// ---- framing

function lengthPrefixed(text) {
  const bytes = Buffer.from(text, "utf8");
  const out = Buffer.alloc(2 + bytes.length);
  out.writeUInt16BE(bytes.length, 0);
  bytes.copy(out, 2);
  return out;
}

// 7 bits a byte, least significant group first, the top bit set on every byte but the last.
function remainingLength(length) {
  const bytes = [];
  do {
    let digit = length % 128;
    length = Math.floor(length / 128);
    if (length > 0) digit |= 0x80;
    bytes.push(digit);
  } while (length > 0);
  return Buffer.from(bytes);
}

function packet(firstByte, body) {
  return Buffer.concat([Buffer.from([firstByte]), remainingLength(body.length), body]);
}

// The remaining length starting at `offset`: {value, size} once all its bytes are in, null while
// some are still on their way, {malformed: true} when a fourth byte still says "more follows".
function readRemainingLength(buffer, offset) {
  let value = 0;
  let multiplier = 1;
  for (let i = 0; i < MAX_LENGTH_BYTES; i++) {
    if (offset + i >= buffer.length) return null;
    const byte = buffer[offset + i];
    value += (byte & 0x7f) * multiplier;
    if ((byte & 0x80) === 0) return { value, size: i + 1 };
    multiplier *= 128;
  }
  return { malformed: true };
}

// ---- commands

function connectPacket(clientId) {
  const variableHeader = Buffer.concat([
    lengthPrefixed("MQTT"),
    Buffer.from([PROTOCOL_LEVEL, CLEAN_SESSION, KEEP_ALIVE_SECONDS >> 8, KEEP_ALIVE_SECONDS & 0xff]),
  ]);
  return packet(CONNECT, Buffer.concat([variableHeader, lengthPrefixed(clientId)]));
}

function subscribePacket(packetId, filter) {
  const id = Buffer.from([packetId >> 8, packetId & 0xff]);
  return packet(SUBSCRIBE, Buffer.concat([id, lengthPrefixed(filter), Buffer.from([0x00])]));
}

function publishPacket(topic, payload) {
  return packet(PUBLISH, Buffer.concat([lengthPrefixed(topic), Buffer.from(payload, "utf8")]));
}

const PINGREQ_PACKET = Buffer.from([PINGREQ, 0x00]);

// ---- received packets

// A PUBLISH body: the topic, then (above QoS 0) a packet id, then the payload. Null when the
// lengths inside do not fit the body.
function readPublish(flags, body) {
  if (body.length < 2) return null;
  const topicEnd = 2 + body.readUInt16BE(0);
  const qos = (flags >> 1) & 0x03;
  const payloadStart = qos > 0 ? topicEnd + 2 : topicEnd;
  if (qos === 3 || payloadStart > body.length) return null;
  return { topic: body.toString("utf8", 2, topicEnd), payload: body.subarray(payloadStart) };
}

function setting(settings, key, fallback) {
  const value = settings[key];
  return value === undefined || value === null || value === "" ? fallback : String(value);
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const baseTopic = setting(settings, "baseTopic", DEFAULT_BASE_TOPIC);
  const clientId = setting(settings, "clientId", DEFAULT_CLIENT_ID);
  const stateTopic = `${baseTopic}/state`;
  const setTopic = `${baseTopic}/set`;
  let received = Buffer.alloc(0);
  let lastOn; // the last value seen on this connection
  let pingTimer = null;
  let dropped = false; // the stream went out of step: nothing more is read until the next connection

  function stopPing() {
    if (pingTimer) pingTimer.cancel();
    pingTimer = null;
  }

  function publish(payload) {
    if (!ctx.connection.send(publishPacket(setTopic, payload))) throw new Error("Not connected to the MQTT broker");
  }

  ctx.onAction("turnOn", () => publish("ON"));
  ctx.onAction("turnOff", () => publish("OFF"));

  // ---- broker packets into states and events

  function onConnack(body) {
    const code = body.length >= 2 ? body[1] : -1;
    if (code !== 0) {
      ctx.log(`MQTT broker refused the connection: ${CONNACK_REFUSALS[code] || "return code " + code}`);
      return;
    }
    ctx.log(`MQTT connected, subscribing to ${stateTopic}`);
    ctx.connection.send(subscribePacket(STATE_PACKET_ID, stateTopic));
    stopPing();
    pingTimer = ctx.clock.every(PING_INTERVAL_MS, () => ctx.connection.send(PINGREQ_PACKET));
    ctx.emitEvent("connected", {});
  }

  function onPublish(flags, body) {
    const message = readPublish(flags, body);
    if (!message) {
      ctx.log("Malformed MQTT PUBLISH dropped");
      return;
    }
    if (message.topic !== stateTopic) return;
    const on = message.payload.toString("utf8").trim().toUpperCase() === "ON";
    if (on === lastOn) return;
    lastOn = on;
    ctx.setState("plug.on", on);
    ctx.emitEvent("stateChanged", { on });
  }

  function dropConnection(why) {
    ctx.log(`${why}; dropping the connection to the broker to start over`);
    dropped = true;
    received = Buffer.alloc(0);
    stopPing();
    ctx.connection.reconnect(); // the runtime connects again after its usual back-off
  }

  // ---- lifecycle

  return {
    onConnect() {
      received = Buffer.alloc(0);
      dropped = false;
      lastOn = undefined;
      stopPing();
      ctx.connection.send(connectPacket(clientId));
    },
    onDisconnect() {
      stopPing();
      ctx.emitEvent("disconnected", {});
    },
    onData(chunk) {
      if (dropped) return;
      received = Buffer.concat([received, chunk]);
      while (received.length >= 2) {
        const length = readRemainingLength(received, 1);
        if (length === null) break; // the length itself is still arriving
        if (length.malformed) return dropConnection("Malformed MQTT packet length");
        if (length.value > MAX_PACKET_BYTES) {
          return dropConnection(`MQTT packet of ${length.value} bytes is over the ${MAX_PACKET_BYTES}-byte limit`);
        }
        const bodyStart = 1 + length.size;
        if (received.length < bodyStart + length.value) break; // the rest comes with a later block
        const first = received[0];
        const body = received.subarray(bodyStart, bodyStart + length.value);
        received = received.subarray(bodyStart + length.value);
        if (first >> 4 === CONNACK_TYPE) onConnack(body);
        else if (first >> 4 === PUBLISH_TYPE) onPublish(first & 0x0f, body);
        // SUBACK, PINGRESP and the rest carry nothing this driver needs
      }
    },
  };
}

module.exports = { create };
