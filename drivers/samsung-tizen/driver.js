"use strict";
// Samsung Tizen TVs through the remote-control channel of their WebSocket API: key presses as
// "ms.remote.control" messages. The TV answers a new client with a token to keep for next time.

const DEFAULT_PORT = 8001;
// A TV that accepts the connection but never finishes the upgrade is given up on.
const OPEN_TIMEOUT_MS = 15000;

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const token = settings.token ? String(settings.token) : "";
  const port = Number(connection.port) || DEFAULT_PORT;

  let ws = null;
  let openTimer = null;

  function sendKey(key) {
    if (!ws || ws.readyState !== ws.OPEN) throw new Error("Not connected");
    ws.send(
      JSON.stringify({
        method: "ms.remote.control",
        params: { Cmd: "Click", DataOfCmd: key, Option: "false", TypeOfRemote: "SendRemoteKey" },
      }),
    );
  }

  function onMessage(data) {
    let message;
    try {
      message = JSON.parse(data.toString("utf8"));
    } catch (e) {
      return;
    }
    if (!message || typeof message !== "object" || message.event !== "ms.channel.connect") return;
    ctx.setState("tv.paired", true);
    const given = message.data && typeof message.data === "object" ? message.data.token : undefined;
    // A new token is kept where the user can copy it into the setting; it never goes into the log.
    if (given !== undefined && given !== null && String(given) !== "" && String(given) !== token) {
      ctx.setState("pairing.token", String(given));
      ctx.log("Paired. Copy the pairing.token state into the token setting");
    }
    ctx.emitEvent("paired");
  }

  ctx.onAction("turnOff", () => sendKey("KEY_POWER"));
  ctx.onAction("volumeUp", () => sendKey("KEY_VOLUP"));
  ctx.onAction("volumeDown", () => sendKey("KEY_VOLDOWN"));
  ctx.onAction("mute", () => sendKey("KEY_MUTE"));
  ctx.onAction("pressKey", (p) => {
    if (typeof p.key !== "string" || p.key === "") throw new Error("key is required");
    sendKey(p.key);
  });

  return {
    onConnect() {
      if (!connection.host) {
        ctx.log("No host configured");
        return;
      }
      let url =
        "ws://" + connection.host + ":" + port + "/api/v2/channels/samsung.remote.control?name=" + Buffer.from("Vorn").toString("base64");
      if (token !== "") url += "&token=" + encodeURIComponent(token);
      const socket = new WebSocket(url);
      ws = socket;
      openTimer = ctx.clock.after(OPEN_TIMEOUT_MS, () => {
        openTimer = null;
        if (socket.readyState === socket.CONNECTING) socket.terminate();
      });
      socket.on("open", () => {
        if (openTimer) openTimer.cancel();
        openTimer = null;
      });
      socket.on("message", onMessage);
      socket.on("error", (err) => {
        const message = String(err && err.message);
        ctx.log("Connection error: " + (token ? message.split(token).join("***") : message));
      });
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
