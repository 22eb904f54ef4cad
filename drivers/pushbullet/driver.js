"use strict";
// Pushbullet: a note is POST /v2/pushes {"type": "note", "title", "body"} with the account's
// access token in the Access-Token header; it goes to all of the account's devices.

const API_HOST = "https://api.pushbullet.com";
const REQUEST_TIME_LIMIT_MS = 10000;
// The push comes back as a small JSON object: a longer reply is not kept.
const MAX_REPLY_BYTES = 64 * 1024;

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

  ctx.onAction("sendNote", async (params) => {
    if (!settings.accessToken) {
      ctx.log("accessToken not configured");
      return;
    }
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const token = String(settings.accessToken);
      if (/[\r\n\0]/.test(token)) throw new Error("accessToken holds a line break");
      const res = await fetch(API_HOST + "/v2/pushes", {
        method: "POST",
        headers: { "Access-Token": token, "Content-Type": "application/json" },
        body: JSON.stringify({ type: "note", title: text(params.title), body: text(params.body) }),
        signal: controller.signal,
      });
      await readReply(res);
      if (res.status < 200 || res.status > 299) throw new Error(`HTTP ${res.status}`);
      ctx.setState("last.sentAt", new Date().toISOString());
    } catch (e) {
      ctx.log("sendNote failed: " + describe(e));
    } finally {
      limit.cancel();
    }
  });

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
