"use strict";
// Matrix client-server API: a text message is PUT /_matrix/client/v3/rooms/{room}/send/m.room.message/{txnId}
// with the account's access token as a bearer token. The transaction id makes a repeated PUT
// idempotent on the homeserver, so each send gets its own: the time and a per-instance counter.

const REQUEST_TIME_LIMIT_MS = 10000;
// The homeserver answers {"event_id": ...} or a short error: a longer reply is not kept.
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

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  let sends = 0; // grows with every send, so two sends in one millisecond differ

  ctx.onAction("sendMessage", async (params) => {
    const homeserver = connection.homeserverUrl ? String(connection.homeserverUrl).trim().replace(/\/$/, "") : "";
    const room = params.roomId ? String(params.roomId) : settings.roomId ? String(settings.roomId) : "";
    const token = settings.accessToken ? String(settings.accessToken) : "";
    if (!homeserver || !room || !token) {
      ctx.log("homeserverUrl/roomId/accessToken must all be set");
      return;
    }
    sends += 1;
    const txnId = `vorn-${Date.now()}-${sends}`;
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      if (!/^https?:\/\/[^\s/?#]+[^\s]*$/i.test(homeserver)) throw new Error("homeserverUrl must be an http(s) address");
      const url = `${homeserver}/_matrix/client/v3/rooms/${encodeURIComponent(room)}/send/m.room.message/${txnId}`;
      const body = { msgtype: "m.text", body: params.message === undefined || params.message === null ? "" : String(params.message) };
      const res = await fetch(url, {
        method: "PUT",
        headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
        body: JSON.stringify(body),
        signal: controller.signal,
      });
      await readReply(res);
      if (res.status < 200 || res.status > 299) throw new Error(`HTTP ${res.status}`);
      ctx.setState("last.sentAt", new Date().toISOString());
    } catch (e) {
      ctx.log("sendMessage failed: " + describe(e));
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
