"use strict";
// Slack incoming webhooks: POST {"text", "channel"} as JSON to the webhook's address. Slack
// answers 200 with the body "ok"; anything else (an error word such as "invalid_payload" or
// "no_service") is a refusal. The address is a secret and never appears in a log line.

const REQUEST_TIME_LIMIT_MS = 10000;
// Slack's answer is a word or two: a longer reply is not kept.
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

// An error's text with the secret address, and any address at all, taken out.
function describe(error, secret) {
  let text = String((error && error.message) || error);
  if (error && error.cause && error.cause.message) text += ": " + error.cause.message;
  if (secret) text = text.split(secret).join("<webhook>");
  return text.replace(/https?:\/\/[^\s)]+/gi, "<webhook>");
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  // Read once: a changed address takes effect at the next start.
  const webhookUrl = settings.webhookUrl ? String(settings.webhookUrl).trim() : "";

  async function post(body) {
    if (!/^https?:\/\/[^\s/?#]+[^\s]*$/i.test(webhookUrl)) throw new Error("webhookUrl must be an http(s) address");
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const res = await fetch(webhookUrl, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
        signal: controller.signal,
      });
      return { status: res.status, text: await readReply(res) };
    } finally {
      limit.cancel();
    }
  }

  function failed(reason) {
    ctx.log("sendMessage failed:", reason);
    ctx.emitEvent("sendFailed", { error: reason });
  }

  ctx.onAction("sendMessage", async (params) => {
    if (params.text === undefined || params.text === null || params.text === "") {
      ctx.log("sendMessage: text is required");
      return;
    }
    if (!webhookUrl) {
      ctx.log("sendMessage: webhookUrl not configured");
      return;
    }
    const text = String(params.text);
    const body = { text };
    if (params.channel) body.channel = String(params.channel);
    let reply;
    try {
      reply = await post(body);
    } catch (e) {
      failed(describe(e, webhookUrl));
      return;
    }
    const answer = reply.text.trim();
    if (reply.status < 200 || reply.status > 299 || answer !== "ok") {
      failed(answer !== "" ? answer : `HTTP ${reply.status}`);
      return;
    }
    ctx.setState("lastMessage", text);
    ctx.setState("lastSentAt", Date.now());
    ctx.emitEvent("messageSent", { text });
  });

  return {
    onConnect() {
      ctx.log(webhookUrl ? "Slack webhook ready" : "Slack: webhookUrl not configured yet");
    },
    onDisconnect() {},
  };
}

module.exports = { create };
