"use strict";
// NEC commercial displays: the External Control protocol. Each packet is SOH, a six-character
// header, the ASCII message between STX and ETX, a block check character and CR.

const SOH = 0x01;
const STX = 0x02;
const ETX = 0x03;
const CR = 0x0d;
const MESSAGE_COMMAND = "A";
const POWER_ON = "C203D60001";
const POWER_OFF = "C203D60004";
const POWER_REPLY = "C203D6";
const RESULT_OK = "00"; // displays put a result code in front of the power reply
const MAX_BUFFERED = 4096; // a stream with no packet end in sight is dropped, not kept

// ---- framing

function packet(monitor, type, message) {
  const length = (message.length + 2).toString(16).toUpperCase().padStart(2, "0");
  const body = Buffer.concat([
    Buffer.from("0" + monitor + "0" + type + length, "latin1"),
    Buffer.from([STX]),
    Buffer.from(message, "ascii"),
    Buffer.from([ETX]),
  ]);
  let check = 0;
  for (let i = 0; i < body.length; i++) check ^= body[i];
  return Buffer.concat([Buffer.from([SOH]), body, Buffer.from([check, CR])]);
}

// The ASCII message of one received packet (SOH through CR), or null when it carries none.
function messageOf(frame) {
  const start = frame.indexOf(STX);
  if (start < 0) return null;
  const end = frame.indexOf(ETX, start + 1);
  if (end < 0) return null;
  return frame.subarray(start + 1, end).toString("ascii");
}

// ---- lifecycle

function create(ctx) {
  const settings = ctx.config.settings || {};
  const monitorSetting = settings.monitorId === undefined || settings.monitorId === null ? "" : String(settings.monitorId);
  const monitor = monitorSetting.length > 0 ? monitorSetting[0] : "A";
  let buffer = Buffer.alloc(0);

  function send(message) {
    ctx.connection.send(packet(monitor, MESSAGE_COMMAND, message));
  }

  function handleMessage(message) {
    const status = message.startsWith(RESULT_OK + POWER_REPLY) ? message.slice(RESULT_OK.length) : message;
    if (status.startsWith(POWER_REPLY) && status.length >= 10) ctx.setState("power", status.slice(-4) === "0001");
  }

  ctx.onAction("powerOn", () => send(POWER_ON));
  ctx.onAction("powerOff", () => send(POWER_OFF));

  return {
    onConnect() {
      buffer = Buffer.alloc(0);
    },
    onDisconnect() {},
    onData(chunk) {
      buffer = Buffer.concat([buffer, chunk]);
      for (;;) {
        const start = buffer.indexOf(SOH);
        if (start < 0) {
          buffer = Buffer.alloc(0);
          return;
        }
        const end = buffer.indexOf(CR, start + 1);
        if (end < 0) {
          buffer = buffer.subarray(start);
          if (buffer.length > MAX_BUFFERED) buffer = Buffer.alloc(0);
          return;
        }
        const message = messageOf(buffer.subarray(start, end + 1));
        buffer = buffer.subarray(end + 1);
        if (message !== null) handleMessage(message);
      }
    },
  };
}

module.exports = { create };
