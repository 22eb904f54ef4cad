"use strict";
// LG webOS TVs over SSAP, JSON messages on the TV's WebSocket: register (with the client key from
// an earlier pairing, or a prompt on the TV), then requests by "ssap://" address.

const DEFAULT_PORT = 3000;
// A TV that accepts the connection but never finishes the upgrade is given up on.
const OPEN_TIMEOUT_MS = 15000;
const PERMISSIONS = [
  "LAUNCH",
  "LAUNCH_WEBAPP",
  "APP_TO_APP",
  "CLOSE",
  "TEST_OPEN",
  "TEST_PROTECTED",
  "CONTROL_AUDIO",
  "CONTROL_DISPLAY",
  "CONTROL_INPUT_JOYSTICK",
  "CONTROL_INPUT_MEDIA_RECORDING",
  "CONTROL_INPUT_MEDIA_PLAYBACK",
  "CONTROL_INPUT_TV",
  "CONTROL_POWER",
  "READ_APP_STATUS",
  "READ_CURRENT_CHANNEL",
  "READ_INPUT_DEVICE_LIST",
  "READ_NETWORK_STATE",
  "READ_RUNNING_APPS",
  "READ_TV_CHANNEL_LIST",
  "WRITE_NOTIFICATION_TOAST",
  "READ_POWER_STATE",
  "READ_COUNTRY_INFO",
];

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const clientKey = settings.clientKey ? String(settings.clientKey) : "";
  const port = Number(connection.port) || DEFAULT_PORT;

  let ws = null;
  let openTimer = null;
  let counter = 0;

  function send(type, uri, payload) {
    if (!ws || ws.readyState !== ws.OPEN) throw new Error("Not connected");
    counter += 1;
    const message = { type, id: "vorn_" + counter };
    if (uri !== undefined) message.uri = uri;
    message.payload = payload;
    ws.send(JSON.stringify(message));
  }

  function register() {
    const payload = { forcePairing: false, pairingType: "PROMPT", manifest: { manifestVersion: 1, permissions: PERMISSIONS } };
    if (clientKey !== "") payload["client-key"] = clientKey;
    send("register", undefined, payload);
  }

  function onMessage(data) {
    let message;
    try {
      message = JSON.parse(data.toString("utf8"));
    } catch (e) {
      return;
    }
    if (!message || typeof message !== "object") return;
    if (message.type === "registered") {
      ctx.setState("tv.paired", true);
      const key = message.payload && typeof message.payload === "object" ? message.payload["client-key"] : undefined;
      // A new key is kept where the user can copy it into the setting; it never goes into the log.
      if (typeof key === "string" && key !== "" && key !== clientKey) {
        ctx.setState("pairing.clientKey", key);
        ctx.log("Paired. Copy the pairing.clientKey state into the clientKey setting");
      }
      ctx.emitEvent("paired");
    } else if (message.type === "error") {
      const error = typeof message.error === "string" ? message.error : "unknown error";
      ctx.log("Request " + String(message.id) + " failed: " + (clientKey ? error.split(clientKey).join("***") : error));
    }
  }

  function number(value, name) {
    const n = Number(value);
    if (value === undefined || value === null || value === "" || !Number.isFinite(n)) throw new Error(name + " must be a number");
    return n;
  }

  function text(value, name) {
    if (value === undefined || value === null || value === "") throw new Error(name + " is required");
    return String(value);
  }

  ctx.onAction("turnOff", () => send("request", "ssap://system/turnOff", {}));
  ctx.onAction("setVolume", (p) =>
    send("request", "ssap://audio/setVolume", { volume: Math.min(100, Math.max(0, Math.round(number(p.value, "value")))) }),
  );
  ctx.onAction("mute", () => send("request", "ssap://audio/setMute", { mute: true }));
  ctx.onAction("unmute", () => send("request", "ssap://audio/setMute", { mute: false }));
  ctx.onAction("launchApp", (p) => send("request", "ssap://com.webos.applicationManager/launch", { id: text(p.appId, "appId") }));
  ctx.onAction("switchInput", (p) => send("request", "ssap://tv/switchInput", { inputId: text(p.inputId, "inputId") }));

  return {
    onConnect() {
      if (!connection.host) {
        ctx.log("No host configured");
        return;
      }
      const socket = new WebSocket("ws://" + connection.host + ":" + port);
      ws = socket;
      openTimer = ctx.clock.after(OPEN_TIMEOUT_MS, () => {
        openTimer = null;
        if (socket.readyState === socket.CONNECTING) socket.terminate();
      });
      socket.on("open", () => {
        if (openTimer) openTimer.cancel();
        openTimer = null;
        register();
      });
      socket.on("message", onMessage);
      socket.on("error", (err) => ctx.log("Connection error: " + (err && err.message)));
      socket.on("close", () => {
        if (openTimer) openTimer.cancel();
        openTimer = null;
        if (ws === socket) ws = null;
        ctx.setState("tv.paired", false);
      });
    },
    onDisconnect() {
      if (openTimer) openTimer.cancel();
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
