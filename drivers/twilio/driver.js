"use strict";
// Twilio Programmable Messaging: POST /2010-04-01/Accounts/{sid}/Messages.json with the form
// To, From and Body, under HTTP Basic authentication of the account SID and its auth token. A
// refusal comes back as JSON with a "message".

const API_HOST = "https://api.twilio.com";
const REQUEST_TIME_LIMIT_MS = 10000;
// The created message is a JSON object of a few kilobytes: a longer reply is not kept.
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

  ctx.onAction("sendSms", async (params) => {
    const sid = given(settings.accountSid) ? String(settings.accountSid) : "";
    const token = given(settings.authToken) ? String(settings.authToken) : "";
    const from = given(settings.fromNumber) ? String(settings.fromNumber) : "";
    const to = given(params.to) ? String(params.to) : given(settings.toNumber) ? String(settings.toNumber) : "";
    if (!sid || !token || !from || !to) {
      ctx.log("accountSid/authToken/fromNumber/recipient must all be set");
      return;
    }
    const form = new URLSearchParams();
    form.append("To", to);
    form.append("From", from);
    form.append("Body", given(params.message) ? String(params.message) : "");
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const res = await fetch(`${API_HOST}/2010-04-01/Accounts/${encodeURIComponent(sid)}/Messages.json`, {
        method: "POST",
        headers: { Authorization: "Basic " + Buffer.from(sid + ":" + token, "utf8").toString("base64") },
        body: form,
        signal: controller.signal,
      });
      const reply = parseReply(await readReply(res));
      if (res.status < 200 || res.status > 299) {
        throw new Error(reply && given(reply.message) ? String(reply.message).split(token).join("<token>") : `HTTP ${res.status}`);
      }
      ctx.setState("last.sentAt", new Date().toISOString());
    } catch (e) {
      ctx.log("sendSms failed: " + describe(e));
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
