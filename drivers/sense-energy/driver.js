"use strict";
// Sense energy monitor through the vendor's cloud: the "login" action signs in over HTTPS and
// opens the monitor's realtime feed, a WebSocket of JSON messages with the power readings.

const AUTH_URL = "https://api.sense.com/apiservice/api/v1/authenticate";
const FEED_BASE = "wss://clientrt.sense.com";
// The sign-in and the feed's upgrade each get a time limit: the cloud may not answer.
const LOGIN_TIMEOUT_MS = 20000;
const OPEN_TIMEOUT_MS = 20000;
// How much of a refused sign-in's reply goes into the log.
const MAX_REPLY_LOGGED = 500;

function create(ctx) {
  const settings = ctx.config.settings || {};
  const email = settings.email ? String(settings.email) : "";
  const password = settings.password ? String(settings.password) : "";

  let feed = null;
  let openTimer = null;
  let stopped = false;
  let accessToken = "";

  // Neither the password nor the access token ever goes into a log line.
  function hide(text) {
    let s = String(text);
    for (const secret of [password, accessToken]) if (secret) s = s.split(secret).join("***");
    return s;
  }

  function closeFeed() {
    if (openTimer) openTimer.cancel();
    openTimer = null;
    if (!feed) return;
    const socket = feed;
    feed = null;
    socket.removeAllListeners();
    socket.on("error", () => {});
    socket.terminate();
  }

  function onFeedMessage(data) {
    let message;
    try {
      message = JSON.parse(data.toString("utf8"));
    } catch (e) {
      return;
    }
    if (!message || typeof message !== "object" || !message.payload || typeof message.payload !== "object") return;
    const payload = message.payload;
    if (typeof payload.w === "number" && Number.isFinite(payload.w)) ctx.setState("power.usageWatts", payload.w);
    if (typeof payload.solar_w === "number" && Number.isFinite(payload.solar_w)) ctx.setState("power.solarWatts", payload.solar_w);
  }

  function openFeed(monitorId) {
    closeFeed();
    const url =
      FEED_BASE + "/monitors/" + encodeURIComponent(String(monitorId)) + "/realtimefeed?access_token=" + encodeURIComponent(accessToken);
    const socket = new WebSocket(url);
    feed = socket;
    openTimer = ctx.clock.after(OPEN_TIMEOUT_MS, () => {
      openTimer = null;
      if (socket.readyState === socket.CONNECTING) socket.terminate();
    });
    socket.on("open", () => {
      if (openTimer) openTimer.cancel();
      openTimer = null;
      ctx.log("Realtime feed connected");
    });
    socket.on("message", onFeedMessage);
    socket.on("error", (err) => ctx.log("Realtime feed error: " + hide(err && err.message)));
    socket.on("close", () => {
      if (feed !== socket) return;
      if (openTimer) openTimer.cancel();
      openTimer = null;
      feed = null;
      ctx.log("Realtime feed closed; call login to open it again");
    });
  }

  ctx.onAction("login", async () => {
    if (!email || !password) throw new Error("email and password settings are required");
    const abort = new AbortController();
    const timer = ctx.clock.after(LOGIN_TIMEOUT_MS, () => abort.abort());
    let reply;
    try {
      const response = await fetch(AUTH_URL, {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: new URLSearchParams({ email, password }).toString(),
        signal: abort.signal,
      });
      const text = await response.text();
      try {
        reply = JSON.parse(text);
      } catch (e) {
        reply = text;
      }
    } catch (e) {
      const message = abort.signal.aborted ? "no answer within " + LOGIN_TIMEOUT_MS / 1000 + " s" : e && e.message;
      ctx.log("Login failed: " + hide(message));
      throw new Error("Login failed: " + hide(message));
    } finally {
      timer.cancel();
    }
    const token = reply && typeof reply === "object" ? reply.access_token : undefined;
    const monitor = reply && typeof reply === "object" && Array.isArray(reply.monitors) ? reply.monitors[0] : undefined;
    const monitorId = monitor && typeof monitor === "object" ? monitor.id : undefined;
    if (typeof token !== "string" || token === "" || monitorId === undefined || monitorId === null || stopped) {
      if (stopped) return;
      let shown = hide(typeof reply === "string" ? reply : JSON.stringify(reply));
      if (typeof token === "string" && token !== "") shown = shown.split(token).join("***");
      if (shown.length > MAX_REPLY_LOGGED) shown = shown.slice(0, MAX_REPLY_LOGGED) + "...";
      ctx.log("Login failed: " + shown);
      throw new Error("Login failed: the reply holds no access token or monitor");
    }
    accessToken = token;
    openFeed(monitorId);
  });

  return {
    onConnect() {},
    onDisconnect() {
      stopped = true;
      closeFeed();
    },
  };
}

module.exports = { create };
