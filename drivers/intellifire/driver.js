"use strict";
// IntelliFire fireplaces: the module on the local network answers GET /poll with its status as
// JSON and takes commands at POST /post, each proven with an answer to a fresh challenge from
// GET /get_challenge: hex(SHA-256(key + SHA-256(key + challenge + payload))), where the key is the
// fireplace's own API key. The key and the account's user id come once from the vendor's cloud
// (sign in at /a/login, then /a/enumlocations and /a/enumfireplaces) and are kept until the stop.

const crypto = require("crypto");

const CLOUD_URL = "https://iftapi.net/a";
const POLL_MS = 30000;
const REQUEST_TIME_LIMIT_MS = 10000;
// The status and the cloud's lists are a few kilobytes: a longer reply is not kept.
const MAX_REPLY_BYTES = 256 * 1024;
const KEY_UNKNOWN = "Could not resolve fireplace control key - check email/password/serial";

// ---- framing: the challenge answer

function challengeAnswer(keyHex, challengeHex, payload) {
  const key = Buffer.from(keyHex, "hex");
  const inner = crypto
    .createHash("sha256")
    .update(Buffer.concat([key, Buffer.from(challengeHex, "hex"), Buffer.from(payload, "utf8")]))
    .digest();
  return crypto.createHash("sha256").update(Buffer.concat([key, inner])).digest("hex");
}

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

function parseJson(body) {
  try {
    return JSON.parse(body);
  } catch (e) {
    throw new Error("reply is not JSON");
  }
}

// A command's value: a whole number from 0 to 4.
function level(value, name) {
  const number = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isInteger(number) || number < 0 || number > 4) throw new Error(`${name} must be a whole number from 0 to 4`);
  return number;
}

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  let cookie = null;
  let apiKey = null;
  let userId = null;
  let poll = null;
  let reading = false; // a tick that finds the last read still waiting is skipped

  function fireplaceUrl(path) {
    const host = text(connection.host).trim();
    if (!/^[A-Za-z0-9.\-:[\]]+$/.test(host)) throw new Error("host is not set or not a host name");
    return `http://${host}${path}`;
  }

  async function request(url, init) {
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const res = await fetch(url, Object.assign({}, init, { signal: controller.signal }));
      return { status: res.status, headers: res.headers, body: await readReply(res) };
    } finally {
      limit.cancel();
    }
  }

  // ---- the cloud: sign-in and the fireplace's key

  async function signIn() {
    const form = new URLSearchParams();
    form.append("username", text(settings.email));
    form.append("password", text(settings.password));
    const reply = await request(CLOUD_URL + "/login", { method: "POST", body: form });
    const line = reply.headers.getSetCookie ? reply.headers.getSetCookie()[0] : reply.headers.get("set-cookie");
    if (reply.status < 200 || reply.status > 299 || !line) throw new Error(`sign-in refused (HTTP ${reply.status})`);
    cookie = String(line).split(";")[0];
  }

  async function cloudList(path, field) {
    const reply = await request(CLOUD_URL + path, { headers: { Cookie: cookie } });
    if (reply.status < 200 || reply.status > 299) throw new Error(`${path}: HTTP ${reply.status}`);
    const parsed = parseJson(reply.body);
    const list = Array.isArray(parsed) ? parsed : parsed && parsed[field];
    return Array.isArray(list) ? list : [];
  }

  async function resolveKey() {
    if (!cookie) await signIn();
    for (const location of await cloudList("/enumlocations", "locations")) {
      if (!location || location.location_id === undefined) continue;
      const path = "/enumfireplaces?location_id=" + encodeURIComponent(text(location.location_id));
      for (const fireplace of await cloudList(path, "fireplaces")) {
        if (!fireplace || text(fireplace.serial) !== text(settings.serial)) continue;
        if (typeof fireplace.api_key !== "string" || !/^([0-9a-fA-F]{2})+$/.test(fireplace.api_key)) continue;
        apiKey = fireplace.api_key;
        userId = text(fireplace.user_id);
        return;
      }
    }
    throw new Error("no fireplace with that serial");
  }

  // ---- commands

  // Commands that come while the key is being looked up wait for that one lookup.
  let resolving = null;
  function keyOnce() {
    if (!resolving) {
      resolving = resolveKey().finally(() => {
        resolving = null;
      });
    }
    return resolving;
  }

  async function command(word, value) {
    if (!apiKey) {
      try {
        await keyOnce();
      } catch (e) {
        ctx.log(KEY_UNKNOWN);
        return;
      }
    }
    try {
      const challenge = await request(fireplaceUrl("/get_challenge"), {});
      if (challenge.status < 200 || challenge.status > 299) throw new Error(`challenge: HTTP ${challenge.status}`);
      const challengeHex = challenge.body.trim();
      if (!/^([0-9a-fA-F]{2})+$/.test(challengeHex)) throw new Error("the challenge is not hex");
      const answer = challengeAnswer(apiKey, challengeHex, `post:command=${word}&value=${value}`);
      const reply = await request(fireplaceUrl("/post"), {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: `command=${word}&value=${value}&user=${encodeURIComponent(userId)}&response=${answer}`,
      });
      // 403: the fireplace no longer takes this key; the next command asks the cloud again.
      if (reply.status === 403) apiKey = null;
      if (reply.status < 200 || reply.status > 299) throw new Error(`HTTP ${reply.status}`);
    } catch (e) {
      ctx.log(word + " failed: " + describe(e));
    }
  }

  ctx.onAction("powerOn", () => command("power", 1));
  ctx.onAction("powerOff", () => command("power", 0));
  // A value out of range is refused here rather than sent to the fireplace.
  function levelCommand(word, value, name) {
    let checked;
    try {
      checked = level(value, name);
    } catch (e) {
      ctx.log(word + " failed: " + describe(e));
      return;
    }
    return command(word, checked);
  }
  ctx.onAction("setFlameHeight", (params) => levelCommand("flame_height", params.height, "height"));
  ctx.onAction("setFanSpeed", (params) => levelCommand("fan_speed", params.speed, "speed"));

  // ---- replies into states

  async function refresh() {
    if (reading || !connection.host) return;
    reading = true;
    try {
      const reply = await request(fireplaceUrl("/poll"), {});
      if (reply.status < 200 || reply.status > 299) return;
      ctx.setState("status.raw", JSON.stringify(parseJson(reply.body)));
    } catch (e) {
      ctx.log("Refresh failed: " + describe(e));
    } finally {
      reading = false;
    }
  }

  return {
    onConnect() {
      refresh();
      poll = ctx.clock.every(POLL_MS, refresh);
    },
    onDisconnect() {
      if (poll) poll.cancel();
      poll = null;
    },
  };
}

module.exports = { create };
