"use strict";
// Aqara Open Platform API v3: every call is POST /v3.0/open/api {"intent", "data"} with the
// headers Appid, Keyid, Nonce, Time, Accesstoken and Sign. Sign is the MD5 (lower-case hex) of
// "Accesstoken=..&Appid=..&Keyid=..&Nonce=..&Time=.." lower-cased, followed by the app key as it
// is. A reply {"code": 0, "result": ...} is success; any other code is a refusal with "message".

const crypto = require("crypto");

const API_URL = "https://open-usa.aqara.com/v3.0/open/api";
const REQUEST_TIME_LIMIT_MS = 10000;
// Replies to resource writes are small JSON objects: a longer reply is not kept.
const MAX_REPLY_BYTES = 256 * 1024;
const SWITCH_RESOURCE = "4.1.85";

// ---- framing: the signed headers

function nonce() {
  return crypto.randomBytes(8).toString("hex");
}

function signature(token, appId, keyId, nonceText, time, appKey) {
  const joined = [`Accesstoken=${token}`, `Appid=${appId}`, `Keyid=${keyId}`, `Nonce=${nonceText}`, `Time=${time}`].join("&");
  return crypto.createHash("md5").update(joined.toLowerCase() + appKey).digest("hex");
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

  // ---- commands

  async function call(intent, data) {
    const token = text(settings.accessToken);
    const appId = text(settings.appId);
    const keyId = text(settings.keyId);
    const time = String(Date.now());
    const once = nonce();
    for (const value of [token, appId, keyId]) if (/[\r\n\0]/.test(value)) throw new Error("a setting holds a line break");
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    let status, body;
    try {
      const res = await fetch(API_URL, {
        method: "POST",
        headers: {
          "Content-Type": "application/json",
          Appid: appId,
          Keyid: keyId,
          Nonce: once,
          Time: time,
          Sign: signature(token, appId, keyId, once, time, text(settings.appKey)),
          Accesstoken: token,
        },
        body: JSON.stringify({ intent, data }),
        signal: controller.signal,
      });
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
    if (reply.code !== 0) throw new Error(reply.message ? String(reply.message) : `Aqara API error ${reply.code}`);
    return reply.result;
  }

  function setResource(resourceId, value) {
    return call("config.resource.set", {
      subjectId: text(settings.subjectId),
      resources: [{ resourceId, value }],
    });
  }

  async function turn(action, on) {
    try {
      await setResource(SWITCH_RESOURCE, on ? "1" : "0");
      ctx.setState("device.on", on);
    } catch (e) {
      ctx.log(action + " failed: " + describe(e));
    }
  }

  // Switching goes out one command at a time, in the order given: "device.on" then ends as the
  // device was told last, whatever order two replies in flight would come back in.
  let switching = Promise.resolve();
  function inTurn(work) {
    const run = switching.then(work);
    switching = run.catch(() => {});
    return run;
  }

  ctx.onAction("turnOn", () => inTurn(() => turn("turnOn", true)));
  ctx.onAction("turnOff", () => inTurn(() => turn("turnOff", false)));
  ctx.onAction("setResource", async (params) => {
    try {
      await setResource(text(params.resourceId), text(params.value));
    } catch (e) {
      ctx.log("setResource failed: " + describe(e));
    }
  });

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
