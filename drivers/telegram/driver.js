"use strict";
// Telegram Bot API: POST /bot{token}/sendMessage {"chat_id", "text"}; the answer is
// {"ok": true, "result": ...} or {"ok": false, "description": ...}. The bot token sits in the
// path, so it is taken out of every error text before that is logged or reported.

const API_HOST = "https://api.telegram.org";
const REQUEST_TIME_LIMIT_MS = 10000;
// The sent message comes back as JSON of a few hundred bytes: a longer reply is not kept.
const MAX_REPLY_BYTES = 256 * 1024;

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

function parseReply(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return null;
  }
}

function given(value) {
  return value !== undefined && value !== null && value !== "";
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  // Read once: a changed token or default chat takes effect at the next start.
  const botToken = given(settings.botToken) ? String(settings.botToken) : "";
  const defaultChat = given(settings.chatId) ? String(settings.chatId) : "";

  function failed(reason) {
    let error = reason;
    for (const secret of [botToken, encodeURIComponent(botToken)]) if (secret) error = error.split(secret).join("<token>");
    error = error.replace(/https?:\/\/[^\s)]+\/bot[^\s)]*/gi, "<address>");
    ctx.log("sendMessage failed:", error);
    ctx.emitEvent("sendFailed", { error });
  }

  ctx.onAction("sendMessage", async (params) => {
    if (!given(params.text)) {
      ctx.log("sendMessage: text is required");
      return;
    }
    const chat = given(params.chatId) ? String(params.chatId) : defaultChat;
    if (!chat) {
      ctx.log("sendMessage: no chat ID given and no default chat ID configured");
      return;
    }
    if (!botToken) {
      failed("botToken not configured");
      return;
    }
    const text = String(params.text);
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    let status, reply;
    try {
      const res = await fetch(`${API_HOST}/bot${encodeURIComponent(botToken).replace(/%3A/g, ":")}/sendMessage`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ chat_id: chat, text }),
        signal: controller.signal,
      });
      status = res.status;
      reply = parseReply(await readReply(res));
    } catch (e) {
      failed(describe(e));
      return;
    } finally {
      limit.cancel();
    }
    if (!reply || reply.ok !== true) {
      failed(reply && given(reply.description) ? String(reply.description) : `HTTP ${status}`);
      return;
    }
    ctx.setState("lastMessage", text);
    ctx.setState("lastSentAt", Date.now());
    ctx.emitEvent("messageSent", { text });
  });

  return {
    onConnect() {
      ctx.log(botToken ? "Telegram bot ready" : "Telegram: botToken not configured yet");
    },
    onDisconnect() {},
  };
}

module.exports = { create };
