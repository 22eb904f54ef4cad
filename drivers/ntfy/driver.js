"use strict";
// ntfy: a notification is a POST of the message text to {server}/{topic}; the title, priority,
// tags and click address travel in headers, and a protected topic takes a bearer token.

const PUBLIC_SERVER = "https://ntfy.sh";
const REQUEST_TIME_LIMIT_MS = 10000;
// ntfy answers with the message as JSON, well under this: a longer reply is not kept.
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

function given(value) {
  return value !== undefined && value !== null && value !== "";
}

// A header value must stay on one line.
function headerText(name, value) {
  const text = String(value);
  if (/[\r\n\0]/.test(text)) throw new Error(`${name} holds a line break`);
  return text;
}

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};

  ctx.onAction("send", async (params) => {
    const server = given(connection.baseUrl) ? String(connection.baseUrl).trim().replace(/\/$/, "") : PUBLIC_SERVER;
    if (!given(settings.topic)) {
      ctx.log("No topic configured");
      return;
    }
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      if (!/^https?:\/\/[^\s/?#]+[^\s]*$/i.test(server)) throw new Error("baseUrl must be an http(s) address");
      const headers = { "Content-Type": "text/plain; charset=utf-8" };
      if (given(params.title)) headers.Title = headerText("title", params.title);
      if (given(params.priority)) {
        const priority = Number(params.priority);
        if (!Number.isInteger(priority) || priority < 1 || priority > 5) throw new Error("priority must be a whole number from 1 to 5");
        headers.Priority = String(priority);
      }
      if (given(params.tags)) headers.Tags = headerText("tags", params.tags);
      if (given(params.clickUrl)) headers.Click = headerText("clickUrl", params.clickUrl);
      if (given(settings.accessToken)) headers.Authorization = "Bearer " + headerText("accessToken", settings.accessToken);
      const res = await fetch(`${server}/${encodeURIComponent(String(settings.topic))}`, {
        method: "POST",
        headers,
        body: given(params.message) ? String(params.message) : "",
        signal: controller.signal,
      });
      await readReply(res);
      if (res.status < 200 || res.status > 299) throw new Error(`HTTP ${res.status}`);
      ctx.setState("last.sentAt", new Date().toISOString());
    } catch (e) {
      ctx.log("send failed: " + describe(e));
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
