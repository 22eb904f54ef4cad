"use strict";
// IFTTT Webhooks: POST https://maker.ifttt.com/trigger/{event}/with/key/{key} with up to three
// values as JSON fires the applets listening for that event. The key sits in the path, so it is
// taken out of every error text before that is logged.

const WEBHOOK_HOST = "https://maker.ifttt.com";
const REQUEST_TIME_LIMIT_MS = 10000;
// IFTTT answers with a sentence of text: a longer reply is not kept.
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

// An error's text with the key (as given and as it travels in the path) taken out.
function describe(error, key) {
  let text = String((error && error.message) || error);
  if (error && error.cause && error.cause.message) text += ": " + error.cause.message;
  for (const secret of [key, encodeURIComponent(key)]) if (secret) text = text.split(secret).join("<key>");
  return text.replace(/https?:\/\/[^\s)]+/gi, "<address>");
}

function create(ctx) {
  const settings = ctx.config.settings || {};

  ctx.onAction("trigger", async (params) => {
    const key = settings.webhookKey ? String(settings.webhookKey) : "";
    const event = params.event ? String(params.event) : "";
    if (!key || !event) {
      ctx.log("webhookKey/event must both be set");
      return;
    }
    const body = {};
    for (const name of ["value1", "value2", "value3"]) {
      if (params[name] !== undefined && params[name] !== null) body[name] = params[name];
    }
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const url = `${WEBHOOK_HOST}/trigger/${encodeURIComponent(event)}/with/key/${encodeURIComponent(key)}`;
      const res = await fetch(url, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
        signal: controller.signal,
      });
      await readReply(res);
      if (res.status < 200 || res.status > 299) throw new Error(`HTTP ${res.status}`);
      ctx.setState("last.triggeredAt", new Date().toISOString());
    } catch (e) {
      ctx.log("trigger failed: " + describe(e, key));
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
