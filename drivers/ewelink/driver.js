"use strict";
// eWeLink Open API v2 (Sonoff): an access token comes from POST /v2/user/refresh {"rt"}, signed
// with "Authorization: Sign " + base64(HMAC-SHA256(app secret, body)). Switching is POST
// /v2/device/thing/status with the bearer token. Replies are {"error": 0, "data": ...}; error 401
// means the access token ran out. Each refresh may hand out a new refresh token, and the old one
// stops working: the newest is kept for the life of the instance.

const crypto = require("crypto");

const API_URL = "https://us-apia.coolkit.cc";
const REQUEST_TIME_LIMIT_MS = 10000;
// Replies are small JSON objects: a longer reply is not kept.
const MAX_REPLY_BYTES = 256 * 1024;
const TOKEN_EXPIRED = 401;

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

function parseReply(body) {
  try {
    const reply = JSON.parse(body);
    return reply !== null && typeof reply === "object" ? reply : null;
  } catch (e) {
    return null;
  }
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  let refreshToken = text(settings.refreshToken);
  let accessToken = null;

  async function post(path, headers, bodyText) {
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const res = await fetch(API_URL + path, {
        method: "POST",
        headers: Object.assign({ "Content-Type": "application/json", "X-CK-Appid": text(settings.appId) }, headers),
        body: bodyText,
        signal: controller.signal,
      });
      return { status: res.status, reply: parseReply(await readReply(res)) };
    } finally {
      limit.cancel();
    }
  }

  // ---- sign-in: a new access token from the refresh token

  // Commands that come while a token is being fetched wait for that one request: a second
  // refresh would spend the refresh token the first one is about to replace.
  let authorising = null;
  function authorise() {
    if (!authorising) {
      authorising = authoriseNow().finally(() => {
        authorising = null;
      });
    }
    return authorising;
  }

  async function authoriseNow() {
    if (/[\r\n\0]/.test(text(settings.appId))) throw new Error("appId holds a line break");
    const body = JSON.stringify({ rt: refreshToken });
    const sign = crypto.createHmac("sha256", text(settings.appSecret)).update(body).digest("base64");
    const { status, reply } = await post("/v2/user/refresh", { Authorization: "Sign " + sign }, body);
    const data = reply && reply.data;
    if (!data || typeof data.at !== "string" || data.at === "" || /[\r\n\0]/.test(data.at)) {
      const reason = reply && reply.msg ? String(reply.msg) : `HTTP ${status}`;
      throw new Error(`the refresh token was refused (${reason}); sign in again and set a new refreshToken`);
    }
    accessToken = data.at;
    if (typeof data.rt === "string" && data.rt !== "") refreshToken = data.rt;
  }

  // ---- commands

  async function switchTo(on) {
    const body = JSON.stringify({ type: 1, id: text(settings.deviceId), params: { switch: on ? "on" : "off" } });
    for (let attempt = 0; attempt < 2; attempt += 1) {
      if (!accessToken) {
        try {
          await authorise();
        } catch (e) {
          ctx.log("Auth failed: " + describe(e));
          return;
        }
      }
      let answer;
      try {
        answer = await post("/v2/device/thing/status", { Authorization: "Bearer " + accessToken }, body);
      } catch (e) {
        ctx.log("Command failed: " + describe(e));
        return;
      }
      const { status, reply } = answer;
      const code = reply ? reply.error : undefined;
      if ((status === TOKEN_EXPIRED || code === TOKEN_EXPIRED) && attempt === 0) {
        accessToken = null; // ran out: one new token and one repeat
        continue;
      }
      if (status < 200 || status > 299 || code !== 0) {
        ctx.log("Command failed: " + (reply && reply.msg ? String(reply.msg) : `HTTP ${status}`) + (code !== undefined ? ` (error ${code})` : ""));
        return;
      }
      ctx.setState("device.on", on);
      return;
    }
  }

  ctx.onAction("turnOn", () => switchTo(true));
  ctx.onAction("turnOff", () => switchTo(false));

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
