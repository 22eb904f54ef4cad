"use strict";
// TP-Link Kasa plugs and bulbs: the local protocol on port 9999. Each JSON message travels as a
// frame: its length as 4 bytes big-endian, then its UTF-8 bytes under the autokey XOR cipher.

const CIPHER_START_KEY = 0xab;
const LENGTH_BYTES = 4;
// No Kasa device sends a frame anywhere near this long: a larger length means the stream is out of
// step (or not a Kasa device), and waiting for that many bytes would hold the buffer forever.
const MAX_FRAME_BYTES = 1024 * 1024;
const LIGHTING_SERVICE = "smartlife.iot.smartbulb.lightingservice";
const SYSINFO_QUERY = { system: { get_sysinfo: {} } };

// ---- action parameters: a missing one, or one that is not a number, is refused before anything
// is sent ("NaN" or "undefined" never reach the device), with an error that names it.

function isAbsent(value) {
  return value === undefined || value === null || value === "";
}

function numberParam(params, key, fallback) {
  const value = params[key];
  if (isAbsent(value)) {
    if (fallback === undefined) throw new Error(`${key} is required`);
    return fallback;
  }
  const number = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error(`${key} must be a number`);
  return number;
}

// ---- cipher and framing

// Each enciphered byte is the key for the next one, so both directions walk the bytes in order.
function encipher(plain) {
  const out = Buffer.alloc(plain.length);
  let key = CIPHER_START_KEY;
  for (let i = 0; i < plain.length; i++) {
    out[i] = plain[i] ^ key;
    key = out[i];
  }
  return out;
}

function decipher(enciphered) {
  const out = Buffer.alloc(enciphered.length);
  let key = CIPHER_START_KEY;
  for (let i = 0; i < enciphered.length; i++) {
    out[i] = enciphered[i] ^ key;
    key = enciphered[i];
  }
  return out;
}

function frame(message) {
  const body = encipher(Buffer.from(JSON.stringify(message), "utf8"));
  const header = Buffer.alloc(LENGTH_BYTES);
  header.writeUInt32BE(body.length, 0);
  return Buffer.concat([header, body]);
}

function clampLevel(value) {
  return Math.min(100, Math.max(0, Math.round(value)));
}

function create(ctx) {
  let pending = Buffer.alloc(0);

  function send(message) {
    ctx.connection.send(frame(message));
  }

  // ---- replies

  function handleReply(reply) {
    const sysinfo = reply.system && reply.system.get_sysinfo;
    if (sysinfo && typeof sysinfo === "object") {
      if (sysinfo.relay_state !== undefined) ctx.setState("device.on", sysinfo.relay_state === 1);
      if (sysinfo.light_state && typeof sysinfo.light_state === "object") {
        ctx.setState("device.on", Boolean(sysinfo.light_state.on_off));
      }
    }
    const lighting = reply[LIGHTING_SERVICE] && reply[LIGHTING_SERVICE].transition_light_state;
    if (lighting && typeof lighting === "object") {
      if (lighting.on_off !== undefined) ctx.setState("device.on", Boolean(lighting.on_off));
      if (lighting.brightness !== undefined) ctx.setState("device.brightness", lighting.brightness);
    }
  }

  function handleFrame(body) {
    let reply;
    try {
      reply = JSON.parse(decipher(body).toString("utf8"));
    } catch (e) {
      ctx.log("Failed to decode Kasa response: " + e.message);
      return;
    }
    if (reply && typeof reply === "object") handleReply(reply);
  }

  // ---- actions

  ctx.onAction("turnOn", () => send({ system: { set_relay_state: { state: 1 } } }));
  ctx.onAction("turnOff", () => send({ system: { set_relay_state: { state: 0 } } }));
  ctx.onAction("setBrightness", (params) => {
    const brightness = clampLevel(numberParam(params, "value"));
    send({ [LIGHTING_SERVICE]: { transition_light_state: { on_off: 1, brightness } } });
  });
  ctx.onAction("refresh", () => send(SYSINFO_QUERY));

  // ---- lifecycle

  return {
    onConnect() {
      pending = Buffer.alloc(0);
      send(SYSINFO_QUERY);
    },
    onDisconnect() {},
    onData(chunk) {
      pending = Buffer.concat([pending, chunk]);
      while (pending.length >= LENGTH_BYTES) {
        const length = pending.readUInt32BE(0);
        if (length > MAX_FRAME_BYTES) {
          // Nothing marks where the next frame starts: drop what is buffered and read on from the next block.
          ctx.log(`Failed to read Kasa frame: length ${length} is over ${MAX_FRAME_BYTES} bytes; buffered bytes dropped`);
          pending = Buffer.alloc(0);
          break;
        }
        if (pending.length < LENGTH_BYTES + length) break; // the rest of the frame is still on its way
        const body = pending.subarray(LENGTH_BYTES, LENGTH_BYTES + length);
        pending = pending.subarray(LENGTH_BYTES + length);
        handleFrame(body);
      }
    },
  };
}

module.exports = { create };
