"use strict";
// Akuvox intercoms: the door relays through /fcgi/OpenDoor. The intercom's HTTP login travels as
// the address's user information, which fetch sends as Basic credentials.

const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 64 * 1024;

function hostOf(config) {
  const host = String((config.connection && config.connection.host) || "").trim();
  if (!/^[A-Za-z0-9.\-:[\]]+$/.test(host)) throw new Error("host is not set or not a host name");
  return host;
}

async function readCapped(response) {
  if (!response.body) return Buffer.alloc(0);
  const parts = [];
  let size = 0;
  for await (const chunk of response.body) {
    size += chunk.length;
    if (size > MAX_REPLY_BYTES) throw new Error(`reply is over ${MAX_REPLY_BYTES} bytes`);
    parts.push(chunk);
  }
  return Buffer.concat(parts);
}

function doorNumber(value) {
  if (value === undefined || value === null || value === "") return 1;
  const number = Number(value);
  if (number !== 1 && number !== 2) throw new Error("doorNum must be 1 or 2");
  return number;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const username = settings.username === undefined || settings.username === null ? "" : String(settings.username);
  const password = settings.password === undefined || settings.password === null ? "" : String(settings.password);

  // A failure text never carries the login, however the address shows up in it.
  function failureText(e) {
    let text = e && e.cause && e.cause.message ? `${e.message} (${e.cause.message})` : (e && e.message) || String(e);
    for (const secret of [password, encodeURIComponent(password)]) {
      if (secret !== "") text = text.split(secret).join("***");
    }
    return text;
  }

  async function door(action, params) {
    const login = username === "" ? "" : encodeURIComponent(username) + ":" + encodeURIComponent(password) + "@";
    const url = "http://" + login + hostOf(ctx.config) + "/fcgi/OpenDoor?action=" + action + "&DoorNum=" + doorNumber(params.doorNum);
    const abort = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
    try {
      const response = await fetch(url, { signal: abort.signal });
      await readCapped(response);
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
    } finally {
      timer.cancel();
    }
  }

  function onCommand(id, action) {
    ctx.onAction(id, async (params) => {
      try {
        await door(action, params || {});
      } catch (e) {
        ctx.log(id + " failed: " + failureText(e));
      }
    });
  }

  onCommand("openDoor", "OpenDoor");
  onCommand("closeDoor", "CloseDoor");

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
