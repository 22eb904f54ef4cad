"use strict";
// SwitchBot API v1.1: every request carries the token in Authorization and a signature of it:
// sign = base64(HMAC-SHA256(secret, token + t + nonce)), with t the time in ms and a fresh nonce.
// Replies are {"statusCode": 100, "body": ..., "message": "success"}; other codes are refusals.

const crypto = require("crypto");

const API_URL = "https://api.switch-bot.com/v1.1";
const POLL_MS = 60000;
const REQUEST_TIME_LIMIT_MS = 10000;
// A device list of a large home is some tens of kilobytes: a longer reply is not kept.
const MAX_REPLY_BYTES = 512 * 1024;
const SUCCESS = 100;

// ---- framing: the signed headers

function signedHeaders(token, secret) {
  const t = String(Date.now());
  const nonce = crypto.randomBytes(8).toString("hex");
  const sign = crypto.createHmac("sha256", secret).update(token + t + nonce).digest("base64");
  return { Authorization: token, sign, t, nonce, "Content-Type": "application/json" };
}

// ---- requests

async function readReply(res) {
  if (!res.body) return "";
  const reader = res.body.getReader();
  const parts = [];
  let size = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return Buffer.concat(parts).toString("utf8");
    size += value.length;
    if (size > MAX_REPLY_BYTES) {
      reader.cancel();
      throw new Error(`reply longer than ${MAX_REPLY_BYTES} bytes`);
    }
    parts.push(value);
  }
}

function describe(error) {
  let text = String((error && error.message) || error);
  if (error && error.cause && error.cause.message) text += ": " + error.cause.message;
  return text;
}

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  let poll = null;
  let reading = null; // the read on its way: a tick that finds one waiting is skipped

  async function api(method, path, body) {
    const token = text(settings.token);
    if (/[\r\n\0]/.test(token)) throw new Error("token holds a line break");
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    let status, answer;
    try {
      const res = await fetch(API_URL + path, {
        method,
        headers: signedHeaders(token, text(settings.secret)),
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: controller.signal,
      });
      status = res.status;
      answer = await readReply(res);
    } finally {
      limit.cancel();
    }
    let reply;
    try {
      reply = JSON.parse(answer);
    } catch (e) {
      throw new Error(`HTTP ${status}, reply is not JSON`);
    }
    if (status < 200 || status > 299) throw new Error(`HTTP ${status}` + (reply && reply.message ? `: ${reply.message}` : ""));
    if (reply === null || typeof reply !== "object") throw new Error("reply is not an object");
    if (reply.statusCode !== undefined && reply.statusCode !== SUCCESS) {
      throw new Error(reply.message ? String(reply.message) : `SwitchBot status ${reply.statusCode}`);
    }
    return reply.body;
  }

  function devicePath() {
    return "/devices/" + encodeURIComponent(text(settings.deviceId));
  }

  // ---- replies into states

  async function readStatus() {
    try {
      const body = await api("GET", devicePath() + "/status");
      if (body && typeof body === "object" && body.power !== undefined) ctx.setState("device.on", body.power === "on");
    } catch (e) {
      ctx.log("Refresh failed: " + describe(e));
    }
  }

  function refresh() {
    if (!settings.deviceId) return Promise.resolve();
    if (!reading) reading = readStatus().finally(() => { reading = null; });
    return reading;
  }

  // After a command the status is read anew: a read already on its way may have left before the
  // command did, so it is waited for and another one follows.
  async function refreshAfterCommand() {
    if (reading) await reading;
    await refresh();
  }

  // ---- commands

  async function command(name) {
    try {
      if (!settings.deviceId) throw new Error("deviceId not configured");
      await api("POST", devicePath() + "/commands", { command: name, parameter: "default", commandType: "command" });
    } catch (e) {
      ctx.log(name + " failed: " + describe(e));
      return;
    }
    await refreshAfterCommand();
  }

  ctx.onAction("turnOn", () => command("turnOn"));
  ctx.onAction("turnOff", () => command("turnOff"));
  ctx.onAction("press", () => command("press"));
  ctx.onAction("refresh", () => refresh());
  ctx.onAction("discoverDevices", async () => {
    try {
      const body = await api("GET", "/devices");
      const list = body && Array.isArray(body.deviceList) ? body.deviceList : [];
      const devices = list
        .filter((d) => d && typeof d === "object")
        .map((d) => ({ id: d.deviceId, name: d.deviceName, type: d.deviceType }));
      ctx.setState("discovery.devices", devices);
    } catch (e) {
      ctx.log("discoverDevices failed: " + describe(e));
    }
  });

  return {
    onConnect() {
      refresh();
      poll = ctx.clock.every(POLL_MS, refresh);
    },
    onDisconnect() {
      if (poll) poll.cancel();
      poll = null;
    },
  };
}

module.exports = { create };
