"use strict";
// Govee lights over the LAN API: JSON datagrams. Commands go to the light's port 4003, status
// queries to its port 4001, and the light answers on our port 4002, which is fixed by the light:
// only one instance on a machine can listen there.

const dgram = require("dgram");

const STATUS_PORT = 4001;
const CONTROL_PORT = 4003;
const REPLY_PORT = STATUS_PORT + 1;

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

  function send(port, cmd, data) {
    if (!socket || !connection.host) return; // nowhere to send yet
    const text = JSON.stringify({ msg: { cmd, data } });
    socket.send(text, port, connection.host, (err) => {
      if (err) ctx.log("send failed: " + err.message);
    });
  }

  const queryStatus = () => send(STATUS_PORT, "devStatus", {});

  function handleMessage(message) {
    let reply;
    try {
      reply = JSON.parse(message.toString());
    } catch (e) {
      return; // not a Govee reply
    }
    const data = reply && typeof reply === "object" && reply.msg && typeof reply.msg === "object" ? reply.msg.data : null;
    if (!data || typeof data !== "object") return;
    if ("onOff" in data) ctx.setState("device.on", data.onOff === 1);
    if (typeof data.brightness === "number") ctx.setState("device.brightness", data.brightness);
  }

  ctx.onAction("turnOn", () => send(CONTROL_PORT, "turn", { value: 1 }));
  ctx.onAction("turnOff", () => send(CONTROL_PORT, "turn", { value: 0 }));
  ctx.onAction("setBrightness", (params) => {
    // 0 would not switch the light off, so the lowest brightness sent is 1
    send(CONTROL_PORT, "brightness", { value: clamp(Math.round(numberParam(params, "value")), 1, 100) });
  });
  ctx.onAction("refresh", queryStatus);

  return {
    onConnect() {
      socket = dgram.createSocket("udp4");
      socket.on("message", handleMessage);
      socket.on("error", (err) =>
        ctx.log(`UDP socket error (another instance already bound to port ${STATUS_PORT + 1}?): ` + err.message),
      );
      socket.bind(REPLY_PORT, queryStatus);
    },
    onDisconnect() {
      if (socket) socket.close();
      socket = null;
    },
  };
}

module.exports = { create };
