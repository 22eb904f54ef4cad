"use strict";
// One Z-Wave node through a zwave-js-server: commands go out as JSON over its WebSocket, and the
// node's "value updated" events come back once the server is told to start listening.

const DEFAULT_PORT = 3000;
const RECONNECT_MS = 5000;
// A server that accepts the connection but never finishes the upgrade is given up on.
const OPEN_TIMEOUT_MS = 15000;
const CC_BINARY_SWITCH = 37;
const CC_MULTILEVEL_SWITCH = 38;

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const host = connection.host;
  const port = Number(connection.port) || DEFAULT_PORT;
  const nodeId = Number(settings.nodeId);
  const endpoint = Number(settings.endpoint) || 0;

  let ws = null;
  let stopped = false;
  let reconnectTimer = null;
  let openTimer = null;
  let messageId = 0;

  function command(name, fields) {
    if (!ws || ws.readyState !== ws.OPEN) throw new Error("Not connected");
    messageId += 1;
    ws.send(JSON.stringify(Object.assign({ messageId: "vorn-" + messageId, command: name }, fields)));
  }

  function requireNode() {
    if (!Number.isInteger(nodeId) || nodeId <= 0) throw new Error("nodeId setting is required");
  }

  function setValue(commandClass, property, value) {
    requireNode();
    command("node.set_value", { nodeId, valueId: { commandClass, endpoint, property }, value });
  }

  function onMessage(data) {
    let message;
    try {
      message = JSON.parse(data.toString("utf8"));
    } catch (e) {
      return;
    }
    if (!message || typeof message !== "object") return;
    if (message.type === "result" && message.success === false) {
      const code = message.errorCode !== undefined ? String(message.errorCode) : "unknown error";
      ctx.log("Command " + String(message.messageId) + " failed: " + code);
      return;
    }
    if (message.type !== "event") return;
    const event = message.event;
    if (!event || typeof event !== "object") return;
    if (event.source !== "node" || event.event !== "value updated" || event.nodeId !== nodeId) return;
    const args = event.args && typeof event.args === "object" ? event.args : {};
    const key = String(nodeId);
    if (args.commandClass === CC_BINARY_SWITCH && args.property === "currentValue") {
      ctx.setState("node.on", Boolean(args.newValue), key);
    } else if (args.commandClass === CC_MULTILEVEL_SWITCH && args.property === "currentValue") {
      const level = Number(args.newValue);
      if (Number.isFinite(level)) ctx.setState("node.level", level, key);
    }
    ctx.emitEvent("valueUpdated", { nodeId, commandClass: args.commandClass, property: args.property, value: args.newValue });
  }

  function connect() {
    if (stopped) return;
    const socket = new WebSocket("ws://" + host + ":" + port);
    ws = socket;
    openTimer = ctx.clock.after(OPEN_TIMEOUT_MS, () => {
      openTimer = null;
      if (socket.readyState === socket.CONNECTING) socket.terminate();
    });
    socket.on("open", () => {
      if (openTimer) openTimer.cancel();
      openTimer = null;
      ctx.log("Connected to zwave-js-server at " + host + ":" + port);
      command("start_listening", {});
      ctx.emitEvent("connected");
    });
    socket.on("message", (data) => {
      if (ws === socket) onMessage(data);
    });
    socket.on("error", (err) => ctx.log("zwave-js-server connection error: " + (err && err.message)));
    socket.on("close", () => {
      if (ws !== socket) return;
      if (openTimer) openTimer.cancel();
      openTimer = null;
      ws = null;
      if (stopped) return;
      ctx.log("Disconnected from zwave-js-server, reconnecting in " + RECONNECT_MS + "ms");
      reconnectTimer = ctx.clock.after(RECONNECT_MS, () => {
        reconnectTimer = null;
        connect();
      });
    });
  }

  function number(value, name) {
    const n = Number(value);
    if (value === undefined || value === null || value === "" || !Number.isFinite(n)) throw new Error(name + " must be a number");
    return n;
  }

  ctx.onAction("turnOn", () => setValue(CC_BINARY_SWITCH, "targetValue", true));
  ctx.onAction("turnOff", () => setValue(CC_BINARY_SWITCH, "targetValue", false));
  ctx.onAction("setLevel", (p) => {
    const level = Math.min(99, Math.max(0, Math.round(number(p.value, "value"))));
    setValue(CC_MULTILEVEL_SWITCH, "targetValue", level);
  });
  ctx.onAction("setValue", (p) => {
    const commandClass = number(p.commandClass, "commandClass");
    if (p.property === undefined || p.property === null || p.property === "") throw new Error("property is required");
    let value = p.value;
    if (typeof value === "string") {
      try {
        value = JSON.parse(value);
      } catch (e) {
        // not JSON: sent as the text
      }
    }
    setValue(commandClass, p.property, value);
  });

  return {
    onConnect() {
      if (!host) {
        ctx.log("No host configured");
        return;
      }
      connect();
    },
    onDisconnect() {
      stopped = true;
      if (reconnectTimer) reconnectTimer.cancel();
      if (openTimer) openTimer.cancel();
      reconnectTimer = null;
      openTimer = null;
      if (ws) {
        const socket = ws;
        ws = null;
        socket.removeAllListeners();
        socket.on("error", () => {});
        socket.terminate();
      }
    },
  };
}

module.exports = { create };
