"use strict";
// Discord channel webhooks: one POST of {"content", "username"} as JSON to the webhook's address,
// answered 204 (or 200 with ?wait=true). The address carries the webhook's token, so it is never
// written into a log line: failures say what went wrong without it.

const REQUEST_TIME_LIMIT_MS = 10000;
// Discord answers with an empty body or a short JSON error: a longer reply is not kept.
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

// The webhook address, checked before anything is sent: only http(s) is posted to.
function webhookAddress(text) {
  const address = String(text).trim();
  if (!/^https?:\/\/[^\s/?#]+[^\s]*$/i.test(address)) throw new Error("webhookUrl must be an http(s) address");
  return address;
}

// An error's text with the secret address, and any address at all, taken out.
function describe(error, secret) {
  let text = String((error && error.message) || error);
  if (error && error.cause && error.cause.message) text += ": " + error.cause.message;
  if (secret) text = text.split(secret).join("<webhook>");
  return text.replace(/https?:\/\/[^\s)]+/gi, "<webhook>");
}

function create(ctx) {
  const settings = ctx.config.settings || {};

  async function post(address, body) {
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const res = await fetch(address, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
        signal: controller.signal,
      });
      await readReply(res);
      if (res.status < 200 || res.status > 299) throw new Error(`HTTP ${res.status}`);
    } finally {
      limit.cancel();
    }
  }

  ctx.onAction("send", async (params) => {
    const raw = settings.webhookUrl;
    if (!raw) {
      ctx.log("webhookUrl not configured");
      return;
    }
    try {
      const address = webhookAddress(raw);
      const body = { content: params.content === undefined || params.content === null ? "" : String(params.content) };
      if (settings.username) body.username = String(settings.username);
      await post(address, body);
      ctx.setState("last.sentAt", new Date().toISOString());
    } catch (e) {
      ctx.log("send failed: " + describe(e, String(raw).trim()));
    }
  });

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
