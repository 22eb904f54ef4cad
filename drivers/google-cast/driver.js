"use strict";
// Google Cast devices over CASTV2: a TLS connection to port 8009 carrying CastMessage protocol
// buffers, each framed by its length as 4 bytes big-endian, whose payloads are JSON texts.
// Cast devices present self-signed certificates, so the connection does not verify them.

const tls = require("tls");

const DEFAULT_PORT = 8009;
const SOURCE_ID = "sender-vorn";
const PLATFORM_ID = "receiver-0";
const NS = {
  connection: "urn:x-cast:com.google.cast.tp.connection",
  heartbeat: "urn:x-cast:com.google.cast.tp.heartbeat",
  receiver: "urn:x-cast:com.google.cast.receiver",
};
const HEARTBEAT_MS = 5000;
// Cast messages are at most 64 KiB; a longer length means the stream is out of step.
const MAX_FRAME_BYTES = 64 * 1024;
const FRAME_START_BYTES = 7; // the length, then the version field's tag and value and the source id's tag

const WIRE_VARINT = 0;
const WIRE_LENGTH_DELIMITED = 2;

// ---- CastMessage encoding: only the fields the protocol uses, in field order.

function varint(value) {
  const bytes = [];
  let n = value;
  while (n > 0x7f) {
    bytes.push((n & 0x7f) | 0x80);
    n = Math.floor(n / 128);
  }
  bytes.push(n);
  return Buffer.from(bytes);
}

function varintField(field, value) {
  return Buffer.concat([varint((field << 3) | WIRE_VARINT), varint(value)]);
}

function textField(field, text) {
  const bytes = Buffer.from(text, "utf8");
  return Buffer.concat([varint((field << 3) | WIRE_LENGTH_DELIMITED), varint(bytes.length), bytes]);
}

function castMessage(destination, namespace, json) {
  const body = Buffer.concat([
    varintField(1, 0), // protocol version CASTV2_1_0
    textField(2, SOURCE_ID),
    textField(3, destination),
    textField(4, namespace),
    varintField(5, 0), // payload type: string
    textField(6, JSON.stringify(json)),
  ]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(body.length, 0);
  return Buffer.concat([length, body]);
}

// Reads the varint and length-delimited fields of a body; any other wire type ends the reading.
function decodeCastMessage(body) {
  const message = { source: "", destination: "", namespace: "", payload: "" };
  const names = { 2: "source", 3: "destination", 4: "namespace", 6: "payload" };
  let offset = 0;
  const readVarint = () => {
    let value = 0;
    let scale = 1;
    for (;;) {
      if (offset >= body.length) throw new Error("varint runs past the message");
      const byte = body[offset++];
      value += (byte & 0x7f) * scale;
      if (!(byte & 0x80)) return value;
      scale *= 128;
      if (scale > 2 ** 56) throw new Error("varint too long");
    }
  };
  try {
    while (offset < body.length) {
      const key = readVarint();
      const field = Math.floor(key / 8);
      const wire = key & 7;
      if (wire === WIRE_VARINT) {
        readVarint();
      } else if (wire === WIRE_LENGTH_DELIMITED) {
        const length = readVarint();
        if (offset + length > body.length) break;
        if (names[field]) message[names[field]] = body.subarray(offset, offset + length).toString("utf8");
        offset += length;
      } else {
        break;
      }
    }
  } catch (e) {
    // a cut-off field: keep what was read before it
  }
  return message;
}

// Whether a frame can start at `at`: a length no longer than a message, then the CastMessage's
// first fields as every sender writes them, the version (tag 0x08, one byte) and the source id
// (tag 0x12). JSON text never holds those raw bytes, so they mark a frame's start again once the
// stream is out of step.
function frameStartsAt(buffer, at) {
  return (
    buffer.readUInt32BE(at) <= MAX_FRAME_BYTES &&
    buffer[at + 4] === 0x08 &&
    buffer[at + 5] < 0x80 &&
    buffer[at + 6] === 0x12
  );
}

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  let socket = null;
  let buffer = Buffer.alloc(0);
  let heartbeat = null;
  let requestId = 0; // kept across reconnects while the instance runs
  let transportId = PLATFORM_ID;
  let outOfStep = false; // a length no frame has was read: looking for the next frame's start

  function send(destination, namespace, json) {
    if (!socket) return;
    socket.write(castMessage(destination, namespace, json));
  }

  function receiverRequest(json) {
    requestId += 1;
    send(PLATFORM_ID, NS.receiver, Object.assign(json, { requestId }));
  }

  function handleReceiverStatus(status) {
    if (status.volume && typeof status.volume === "object") {
      const level = typeof status.volume.level === "number" ? status.volume.level : 0;
      ctx.setState("volume.level", Math.round(level * 100));
      ctx.setState("volume.muted", Boolean(status.volume.muted));
    }
    if (Array.isArray(status.applications) && status.applications.length > 0) {
      const app = status.applications[0] || {};
      if (app.appId !== undefined) ctx.setState("app.id", app.appId);
      if (typeof app.transportId === "string" && app.transportId !== "") transportId = app.transportId;
    }
    ctx.emitEvent("status", { status });
  }

  function handleFrame(body) {
    const message = decodeCastMessage(body);
    if (message.namespace === "") return;
    let payload;
    try {
      payload = JSON.parse(message.payload);
    } catch (e) {
      return;
    }
    const type = payload && typeof payload === "object" ? payload.type : undefined;
    if (message.namespace === NS.heartbeat && type === "PING") {
      send(PLATFORM_ID, NS.heartbeat, { type: "PONG" });
      return;
    }
    if (message.namespace === NS.receiver && type === "RECEIVER_STATUS" && payload.status && typeof payload.status === "object") {
      handleReceiverStatus(payload.status);
      return;
    }
    ctx.emitEvent("message", { namespace: message.namespace, payload });
  }

  // Drops bytes up to the next frame's start; false while none is in sight (the last bytes are
  // kept, as the start may be arriving).
  function skipToFrameStart() {
    let at = 0;
    while (at + FRAME_START_BYTES <= buffer.length && !frameStartsAt(buffer, at)) at++;
    buffer = buffer.subarray(at);
    return buffer.length >= FRAME_START_BYTES;
  }

  function onBytes(chunk) {
    buffer = Buffer.concat([buffer, chunk]);
    while (buffer.length >= 4) {
      if (outOfStep) {
        if (!skipToFrameStart()) return;
        outOfStep = false;
      }
      const length = buffer.readUInt32BE(0);
      if (length > MAX_FRAME_BYTES) {
        // Not waited for: the session stays, and reading goes on at the next frame.
        outOfStep = true;
        buffer = buffer.subarray(1);
        continue;
      }
      if (buffer.length < 4 + length) return;
      const body = buffer.subarray(4, 4 + length);
      buffer = buffer.subarray(4 + length);
      handleFrame(body);
    }
  }

  function stopHeartbeat() {
    if (heartbeat) heartbeat.cancel();
    heartbeat = null;
  }

  ctx.onAction("launchApp", (params) => {
    const appId = params.appId ? String(params.appId) : settings.defaultAppId ? String(settings.defaultAppId) : "CC1AD845";
    receiverRequest({ type: "LAUNCH", appId });
  });
  ctx.onAction("stopApp", () => receiverRequest({ type: "STOP" }));
  ctx.onAction("setVolume", (params) => {
    const value = Number(params.value);
    if (params.value === undefined || params.value === null || params.value === "" || !Number.isFinite(value)) {
      throw new Error("value must be a number");
    }
    receiverRequest({ type: "SET_VOLUME", volume: { level: Math.min(100, Math.max(0, value)) / 100 } });
  });
  ctx.onAction("mute", () => receiverRequest({ type: "SET_VOLUME", volume: { muted: true } }));
  ctx.onAction("unmute", () => receiverRequest({ type: "SET_VOLUME", volume: { muted: false } }));
  ctx.onAction("send", (params) => {
    if (typeof params.namespace !== "string" || params.namespace === "") throw new Error("namespace is required");
    let payload;
    try {
      payload = typeof params.payload === "string" ? JSON.parse(params.payload) : params.payload;
      if (payload === undefined) throw new Error("payload is required");
    } catch (e) {
      ctx.log("send: invalid JSON payload - " + e.message);
      return;
    }
    send(transportId, params.namespace, payload);
  });

  return {
    onConnect() {
      buffer = Buffer.alloc(0);
      outOfStep = false;
      if (!connection.host) return; // nowhere to connect yet
      socket = tls.connect({ host: connection.host, port: Number(connection.port) || DEFAULT_PORT, rejectUnauthorized: false }, () => {
        ctx.log("CASTV2 TLS connected");
        send(PLATFORM_ID, NS.connection, { type: "CONNECT" });
        receiverRequest({ type: "GET_STATUS" });
        heartbeat = ctx.clock.every(HEARTBEAT_MS, () => send(PLATFORM_ID, NS.heartbeat, { type: "PING" }));
      });
      socket.on("data", onBytes);
      socket.on("error", (err) => ctx.log("CASTV2 connection error: " + err.message));
      const opened = socket;
      socket.on("close", () => {
        stopHeartbeat();
        if (socket === opened) socket = null; // nothing is sent on a closed session
        ctx.log("CASTV2 connection closed");
      });
    },
    onDisconnect() {
      stopHeartbeat();
      if (socket) socket.destroy();
      socket = null;
    },
  };
}

module.exports = { create };
