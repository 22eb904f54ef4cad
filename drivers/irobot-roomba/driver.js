"use strict";
// iRobot Roomba (wifi models) through the MQTT broker the robot runs itself, over TLS on port
// 8883. The robot presents a self-signed certificate, so this driver connects without verifying
// it. It signs in with the robot's BLID as client id and user name and the robot's password,
// subscribes to every topic and reads the "reported" part of the state documents the robot
// publishes; commands go to the topic "cmd". A minimal MQTT 3.1.1 client of its own: QoS 0 only,
// so nothing is acknowledged, retried or stored. One connection per start: after a close the
// driver stays disconnected until the instance is restarted.

const tls = require("tls");

const DEFAULT_PORT = 8883;
const KEEP_ALIVE_SECONDS = 60;
const PING_INTERVAL_MS = 30000; // well inside the keep-alive, so the robot never gives up on us
const CONNECT_LIMIT_MS = 20000; // for the TLS handshake and the robot's CONNACK together
const ALL_TOPICS = "#";
const ALL_TOPICS_PACKET_ID = 1;
const COMMAND_TOPIC = "cmd";

const CONNECT = 0x10;
const PUBLISH = 0x30; // QoS 0, not retained
const SUBSCRIBE = 0x82;
const PINGREQ = 0xc0;
const CONNACK_TYPE = 2;
const PUBLISH_TYPE = 3;
const PROTOCOL_LEVEL = 4; // MQTT 3.1.1
const CLEAN_SESSION_WITH_LOGIN = 0xc2; // clean session, user name and password present

// The robot's state documents run to a few kilobytes. A packet claiming more than this is none of
// the robot's, and waiting for its body would hold the receive buffer without end: the connection
// is dropped instead.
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

function connectPacket(blid, password) {
  const variableHeader = Buffer.concat([
    lengthPrefixed("MQTT"),
    Buffer.from([PROTOCOL_LEVEL, CLEAN_SESSION_WITH_LOGIN, KEEP_ALIVE_SECONDS >> 8, KEEP_ALIVE_SECONDS & 0xff]),
  ]);
  const payload = Buffer.concat([lengthPrefixed(blid), lengthPrefixed(blid), lengthPrefixed(password)]);
  return packet(CONNECT, Buffer.concat([variableHeader, payload]));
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

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const connection = ctx.config.connection || {};
  const blid = text(settings.blid);
  const password = text(settings.password);
  const host = text(connection.host);
  const port = Number(connection.port) || DEFAULT_PORT;
  let socket = null;
  let secure = false; // the TLS handshake is done: MQTT packets may go out
  let received = Buffer.alloc(0);
  let pingTimer = null;
  let connectTimer = null;

  function stopTimers() {
    if (pingTimer) pingTimer.cancel();
    if (connectTimer) connectTimer.cancel();
    pingTimer = null;
    connectTimer = null;
  }

  function send(bytes) {
    if (!socket || !secure) return false;
    socket.write(bytes);
    return true;
  }

  function closeConnection() {
    stopTimers();
    if (socket) socket.destroy();
    socket = null;
    secure = false;
    received = Buffer.alloc(0);
  }

  function command(name) {
    const body = JSON.stringify({ command: name, time: Math.floor(Date.now() / 1000), initiator: "localApp" });
    if (!send(publishPacket(COMMAND_TOPIC, body))) throw new Error("Not connected to the robot");
  }

  for (const name of ["start", "stop", "pause", "resume", "dock"]) ctx.onAction(name, () => command(name));

  // ---- robot packets into states and events

  function onConnack(body) {
    const code = body.length >= 2 ? body[1] : -1;
    if (code !== 0) {
      ctx.log(`Roomba refused the connection: ${CONNACK_REFUSALS[code] || "return code " + code}`);
      closeConnection();
      return;
    }
    if (connectTimer) connectTimer.cancel();
    connectTimer = null;
    ctx.log("Connected to Roomba's local MQTT broker");
    send(subscribePacket(ALL_TOPICS_PACKET_ID, ALL_TOPICS));
    if (pingTimer) pingTimer.cancel();
    pingTimer = ctx.clock.every(PING_INTERVAL_MS, () => send(PINGREQ_PACKET));
  }

  function onPublish(flags, body) {
    const message = readPublish(flags, body);
    if (!message) return;
    let document;
    try {
      document = JSON.parse(message.payload.toString("utf8"));
    } catch (e) {
      return; // not a state document
    }
    const reported = document && document.state && document.state.reported;
    if (!reported || typeof reported !== "object") return;
    const mission = reported.cleanMissionStatus;
    if (mission && typeof mission === "object" && mission.phase !== undefined) {
      ctx.setState("robot.cleanMissionStatus", mission.phase);
    }
    if (reported.batPct !== undefined) ctx.setState("robot.batPct", reported.batPct);
    ctx.emitEvent("stateUpdate", { state: reported });
  }

  function onData(chunk) {
    received = Buffer.concat([received, chunk]);
    while (received.length >= 2) {
      const length = readRemainingLength(received, 1);
      if (length === null) break; // the length itself is still arriving
      if (length.malformed || length.value > MAX_PACKET_BYTES) {
        const why = length.malformed
          ? "Malformed MQTT packet length"
          : `MQTT packet of ${length.value} bytes is over the ${MAX_PACKET_BYTES}-byte limit`;
        ctx.log(`${why}; closing the connection to Roomba`);
        closeConnection();
        return;
      }
      const bodyStart = 1 + length.size;
      if (received.length < bodyStart + length.value) break; // the rest comes with a later block
      const first = received[0];
      const body = received.subarray(bodyStart, bodyStart + length.value);
      received = received.subarray(bodyStart + length.value);
      if (first >> 4 === CONNACK_TYPE) onConnack(body);
      else if (first >> 4 === PUBLISH_TYPE) onPublish(first & 0x0f, body);
      if (!socket) return; // closed while handling the packet
      // SUBACK, PINGRESP and the rest carry nothing this driver needs
    }
  }

  // ---- lifecycle

  function open() {
    received = Buffer.alloc(0);
    const opened = tls.connect({ host, port, rejectUnauthorized: false });
    socket = opened;
    opened.on("secureConnect", () => {
      if (socket !== opened) return;
      secure = true;
      opened.write(connectPacket(blid, password));
    });
    opened.on("data", (chunk) => {
      if (socket === opened) onData(chunk);
    });
    opened.on("error", (err) => ctx.log("TLS connection error: " + err.message));
    opened.on("close", () => {
      ctx.log("Disconnected from Roomba");
      if (socket !== opened) return;
      stopTimers();
      socket = null;
      secure = false;
    });
    connectTimer = ctx.clock.after(CONNECT_LIMIT_MS, () => {
      connectTimer = null;
      ctx.log(`No answer from Roomba within ${CONNECT_LIMIT_MS / 1000} s; closing the connection`);
      closeConnection();
    });
  }

  return {
    onConnect() {
      if (blid === "" || password === "") {
        ctx.log("blid/password not configured - see driver notes for how to obtain them");
        return;
      }
      if (host === "") {
        ctx.log("Robot address not configured");
        return;
      }
      open();
    },
    onDisconnect() {
      closeConnection();
    },
  };
}

module.exports = { create };
