"use strict";
// Pushover: POST /1/messages.json with a form of the application token, the user key and the
// message. The service answers {"status": 1} on success and {"status": 0, "errors": [...]} when
// it refuses. An emergency message (priority 2) must say how often to repeat and for how long.

const API_HOST = "https://api.pushover.net";
const REQUEST_TIME_LIMIT_MS = 10000;
// Pushover's answer is a small JSON object: a longer reply is not kept.
const MAX_REPLY_BYTES = 64 * 1024;
const EMERGENCY = 2;
const EMERGENCY_RETRY_S = "60";
const EMERGENCY_EXPIRE_S = "3600";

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

function given(value) {
  return value !== undefined && value !== null && value !== "";
}

function parseReply(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return null;
  }
}

// The refusal's text: the service's errors, else the status.
function refusal(reply, status) {
  if (reply && Array.isArray(reply.errors) && reply.errors.length > 0) return reply.errors.map(String).join(", ");
  return `HTTP ${status}`;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  // Read once: changed credentials take effect at the next start.
  const apiToken = given(settings.apiToken) ? String(settings.apiToken) : "";
  const userKey = given(settings.userKey) ? String(settings.userKey) : "";

  // A refusal that quotes a credential back is logged and reported without it.
  function failed(reason) {
    let error = reason;
    for (const secret of [apiToken, userKey]) if (secret) error = error.split(secret).join("<hidden>");
    ctx.log("sendMessage failed:", error);
    ctx.emitEvent("sendFailed", { error });
  }

  ctx.onAction("sendMessage", async (params) => {
    if (!given(params.message)) {
      ctx.log("sendMessage: message is required");
      return;
    }
    const message = String(params.message);
    let priority = 0;
    if (given(params.priority)) {
      priority = Number(params.priority);
      if (!Number.isInteger(priority) || priority < -2 || priority > 2) {
        failed("priority must be a whole number from -2 to 2");
        return;
      }
    }
    const form = new URLSearchParams();
    form.append("token", apiToken);
    form.append("user", userKey);
    form.append("message", message);
    if (given(params.title)) form.append("title", String(params.title));
    if (priority !== 0) form.append("priority", String(priority));
    if (given(params.sound)) form.append("sound", String(params.sound));
    if (given(params.url)) form.append("url", String(params.url));
    if (given(params.urlTitle)) form.append("url_title", String(params.urlTitle));
    if (priority === EMERGENCY) {
      form.append("retry", EMERGENCY_RETRY_S);
      form.append("expire", EMERGENCY_EXPIRE_S);
    }

    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    let status, reply;
    try {
      const res = await fetch(API_HOST + "/1/messages.json", { method: "POST", body: form, signal: controller.signal });
      status = res.status;
      reply = parseReply(await readReply(res));
    } catch (e) {
      failed(describe(e));
      return;
    } finally {
      limit.cancel();
    }
    if (status < 200 || status > 299 || !reply || reply.status !== 1) {
      failed(refusal(reply, status));
      return;
    }
    ctx.setState("lastMessage", message);
    ctx.setState("lastSentAt", Date.now());
    ctx.emitEvent("messageSent", { title: given(params.title) ? String(params.title) : "", message });
  });

  return {
    onConnect() {
      ctx.log(apiToken && userKey ? "Pushover ready" : "Pushover: apiToken/userKey not configured yet");
    },
    onDisconnect() {},
  };
}

module.exports = { create };
