"use strict";
// WiZ bulbs: JSON requests in UDP datagrams to the bulb's port 38899, answered to the sender's
// port with {"method", "result"}.

const dgram = require("dgram");

const DEFAULT_PORT = 38899;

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
  let socket = null;

  function send(method, params) {
    if (!socket || !connection.host) return; // nowhere to send yet
    socket.send(JSON.stringify({ method, params }), Number(connection.port) || DEFAULT_PORT, connection.host, (err) => {
      if (err) ctx.log("send failed: " + err.message);
    });
  }

  function handleMessage(message) {
    let reply;
    try {
      reply = JSON.parse(message.toString());
    } catch (e) {
      return; // not a WiZ reply
    }
    const result = reply && typeof reply === "object" ? reply.result : null;
    if (!result || typeof result !== "object") return;
    if (typeof result.state === "boolean") ctx.setState("bulb.on", result.state);
    if (typeof result.dimming === "number") ctx.setState("bulb.brightness", result.dimming);
  }

  ctx.onAction("turnOn", () => send("setPilot", { state: true }));
  ctx.onAction("turnOff", () => send("setPilot", { state: false }));
  ctx.onAction("setBrightness", (params) => {
    // 0 would not switch the bulb off, so the lowest dimming sent is 1
    send("setPilot", { state: true, dimming: clamp(Math.round(numberParam(params, "value")), 1, 100) });
  });
  ctx.onAction("refresh", () => send("getPilot", {}));

  return {
    onConnect() {
      socket = dgram.createSocket("udp4");
      socket.on("message", handleMessage);
      socket.on("error", (err) => ctx.log("UDP socket error: " + err.message));
      socket.bind(0, () => send("getPilot", {}));
    },
    onDisconnect() {
      if (socket) socket.close();
      socket = null;
    },
  };
}

module.exports = { create };
