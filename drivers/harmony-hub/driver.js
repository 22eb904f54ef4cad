"use strict";
// Logitech Harmony Hub over its local WebSocket on port 8088: engine commands wrapped in "hbus"
// envelopes for activities, button presses and reading the hub's configuration.

const HUB_PORT = 8088;
// A hub that accepts the connection but never finishes the upgrade is given up on.
const OPEN_TIMEOUT_MS = 15000;
const RELEASE_AFTER_MS = 200;
const ENGINE = "vnd.logitech.harmony/vnd.logitech.harmony.engine?";

function create(ctx) {
  const connection = ctx.config.connection || {};
  // The hub always listens on 8088; a port in the connection object (the form offers none) wins.
  const port = Number(connection.port) || HUB_PORT;

  let ws = null;
  let openTimer = null;
  let counter = 0;
  const releases = new Set();

  function send(uri, params) {
    if (!ws || ws.readyState !== ws.OPEN) throw new Error("Not connected");
    counter += 1;
    ws.send(JSON.stringify({ hubId: "vorn", timeout: 30, hbus: { cmd: ENGINE + uri, id: "vorn." + counter, params } }));
  }

  function text(value, name) {
    if (value === undefined || value === null || value === "") throw new Error(name + " is required");
    return String(value);
  }

  ctx.onAction("startActivity", (p) => send("startactivity", { activityId: text(p.activityId, "activityId"), timestamp: 0 }));
  ctx.onAction("turnOff", () => send("startactivity", { activityId: "-1", timestamp: 0 }));
  ctx.onAction("pressButton", (p) => {
    const action = JSON.stringify({ command: text(p.command, "command"), type: "IRCommand", deviceId: text(p.deviceId, "deviceId") });
    send("holdAction", { status: "press", timestamp: Date.now(), verb: "render", action });
    const release = ctx.clock.after(RELEASE_AFTER_MS, () => {
      releases.delete(release);
      if (ws && ws.readyState === ws.OPEN) send("holdAction", { status: "release", timestamp: Date.now(), verb: "render", action });
    });
    releases.add(release);
  });
  ctx.onAction("discoverConfig", () => send("config", { verb: "get", format: "json" }));

  return {
    onConnect() {
      if (!connection.host) {
        ctx.log("No host configured");
        return;
      }
      const socket = new WebSocket("ws://" + connection.host + ":" + port + "/");
      ws = socket;
      openTimer = ctx.clock.after(OPEN_TIMEOUT_MS, () => {
        openTimer = null;
        if (socket.readyState === socket.CONNECTING) socket.terminate();
      });
      socket.on("open", () => {
        if (openTimer) openTimer.cancel();
        openTimer = null;
        ctx.log("Connected to the hub");
      });
      socket.on("message", (data) => {
        let message;
        try {
          message = JSON.parse(data.toString("utf8"));
        } catch (e) {
          return;
        }
        if (message && typeof message === "object" && message.data !== undefined) {
          ctx.setState("discovery.config", JSON.stringify(message.data));
        }
      });
      socket.on("error", (err) => ctx.log("Connection error: " + (err && err.message)));
      socket.on("close", () => {
        if (openTimer) openTimer.cancel();
        openTimer = null;
        if (ws === socket) ws = null;
        ctx.log("Connection closed");
      });
    },
    onDisconnect() {
      if (openTimer) openTimer.cancel();
      openTimer = null;
      for (const release of releases) release.cancel();
      releases.clear();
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
