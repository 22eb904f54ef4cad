"use strict";
// Meross cloud: every call is a POST of the form timestamp, nonce, sign, params to /v1{path},
// where params is base64 of the call's JSON and sign = MD5(app secret + timestamp + nonce +
// params). After /Auth/signIn the session token goes along as "Authorization: Basic {token}".
// Replies are {"apiStatus": 0, "data": ...}; another status is a refusal with "info".

const crypto = require("crypto");

const API_URL = "https://iot.meross.com/v1";
// The secret the vendor's own app signs with.
const APP_SECRET = "9Lq4TeBv0Nr8YkMs";
const REQUEST_TIME_LIMIT_MS = 10000;
// A device list of a large home is some tens of kilobytes: a longer reply is not kept.
const MAX_REPLY_BYTES = 512 * 1024;
// The session token ran out or was signed out elsewhere: one new sign-in and one repeat.
const TOKEN_REFUSED = new Set([1019, 1022]);

// ---- framing: the signed form

function nonce() {
  return crypto.randomBytes(8).toString("hex");
}

function signedForm(params) {
  const timestamp = Date.now();
  const once = nonce();
  const encoded = Buffer.from(JSON.stringify(params), "utf8").toString("base64");
  const sign = crypto.createHash("md5").update(APP_SECRET + timestamp + once + encoded).digest("hex");
  const form = new URLSearchParams();
  form.append("timestamp", String(timestamp));
  form.append("nonce", once);
  form.append("sign", sign);
  form.append("params", encoded);
  return form;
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

class MerossRefusal extends Error {
  constructor(status, info) {
    super(info ? String(info) : `Meross API error ${status}`);
    this.apiStatus = status;
  }
}

// The channel setting: a whole number from 0 (0 when absent).
function channelOf(settings) {
  const value = settings.channel;
  if (value === undefined || value === null || value === "") return 0;
  const channel = Number(value);
  if (!Number.isInteger(channel) || channel < 0) throw new Error("channel must be a whole number from 0");
  return channel;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  let token = null;

  async function call(path, params) {
    const headers = {};
    if (token) headers.Authorization = "Basic " + token;
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    let status, body;
    try {
      const res = await fetch(API_URL + path, { method: "POST", headers, body: signedForm(params), signal: controller.signal });
      status = res.status;
      body = await readReply(res);
    } finally {
      limit.cancel();
    }
    let reply;
    try {
      reply = JSON.parse(body);
    } catch (e) {
      throw new Error(`HTTP ${status}, reply is not JSON`);
    }
    if (reply === null || typeof reply !== "object") throw new Error(`HTTP ${status}, reply is not an object`);
    if (reply.apiStatus !== 0) throw new MerossRefusal(reply.apiStatus, reply.info);
    return reply.data;
  }

  // ---- sign-in: calls that come while one is under way wait for it

  let signingIn = null;
  function signIn() {
    if (!signingIn) {
      signingIn = signInNow().finally(() => {
        signingIn = null;
      });
    }
    return signingIn;
  }

  async function signInNow() {
    try {
      const data = await call("/Auth/signIn", { email: text(settings.email), password: text(settings.password) });
      const value = data && data.token;
      if (typeof value !== "string" || value === "" || /[\r\n\0]/.test(value)) throw new Error("the sign-in gave no token");
      token = value;
      return true;
    } catch (e) {
      ctx.log("Login failed: " + describe(e));
      return false;
    }
  }

  // A signed-in call; a session the service no longer knows gets one new sign-in.
  async function signedInCall(path, params) {
    if (!token && !(await signIn())) return { done: false };
    try {
      return { done: true, data: await call(path, params) };
    } catch (e) {
      if (!(e instanceof MerossRefusal) || !TOKEN_REFUSED.has(e.apiStatus)) throw e;
      token = null;
      if (!(await signIn())) return { done: false };
      return { done: true, data: await call(path, params) };
    }
  }

  // ---- commands

  async function toggle(onoff) {
    try {
      const channel = channelOf(settings);
      if (!settings.deviceUuid) throw new Error("deviceUuid not configured");
      const timestamp = Date.now();
      await signedInCall(`/Device/${encodeURIComponent(text(settings.deviceUuid))}/publish`, {
        header: {
          messageId: nonce(),
          method: "SET",
          namespace: "Appliance.Control.ToggleX",
          payloadVersion: 1,
          sign: "",
          timestamp,
        },
        payload: { togglex: { channel, onoff } },
      });
    } catch (e) {
      ctx.log("Command failed: " + describe(e));
    }
  }

  ctx.onAction("turnOn", () => toggle(1));
  ctx.onAction("turnOff", () => toggle(0));
  ctx.onAction("discoverDevices", async () => {
    try {
      const result = await signedInCall("/Device/devList", {});
      if (!result.done) return;
      const list = Array.isArray(result.data) ? result.data : [];
      ctx.setState(
        "discovery.devices",
        list.filter((d) => d && typeof d === "object").map((d) => ({ uuid: d.uuid, name: d.devName })),
      );
    } catch (e) {
      ctx.log("discoverDevices failed: " + describe(e));
    }
  });

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
