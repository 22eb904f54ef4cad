"use strict";
// Genie Aladdin Connect garage doors through the vendor's cloud, the way the Aladdin Connect app
// signs in: a form POST /oauth/token (password grant, the password sent as base64) gives a
// bearer token. The driver signs in by itself when it needs to and once more when a call is
// answered 401. Every call carries the app's API key. The doors' states come from /configuration.

const API = "https://pxdqkls7aj.execute-api.us-east-1.amazonaws.com/Android";
// The API key that the vendor's app sends.
const API_KEY = "Tq7mLp2RzWc8NvYe4HsJ6bUd3KgFa9XoPr5tMnQ1";
const BUNDLE_NAME = "com.geniecompany.AladdinConnect";
const POLL_MS = 60000;
// The cloud may take the connection and never answer: no call waits longer than this.
const REQUEST_TIME_LIMIT_MS = 15000;
// An account's configuration is some kilobytes: a longer reply is refused rather than held.
const MAX_REPLY_BYTES = 256 * 1024;
// How much of a refused sign-in's text goes into the log.
const MAX_LOGGED_CHARS = 500;
const DOOR_STATUS = ["unknown", "open", "opening", "timeout_opening", "closed", "closing", "timeout_closing", "not_configured"];

// ---- requests

function describe(error) {
  return error && error.cause ? `${error.message}: ${error.cause.message}` : String((error && error.message) || error);
}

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

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return null;
  }
}

// One call with a JSON body (when given): the status, the headers and the reply, parsed when it is JSON.
async function send(ctx, method, url, headers, body) {
  const controller = new AbortController();
  const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
    controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
  );
  try {
    const init = { method, headers: Object.assign({}, headers), signal: controller.signal };
    if (body !== undefined) {
      if (!init.headers["Content-Type"]) init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const res = await fetch(url, init);
    const text = await readReply(res);
    return { status: res.status, ok: res.ok, headers: res.headers, text, json: parseJson(text) };
  } finally {
    limit.cancel();
  }
}

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function doorNumberOf(settings) {
  const value = settings.doorNumber;
  if (value === undefined || value === null || value === "") return 1;
  const door = typeof value === "number" || typeof value === "string" ? Number(value) : NaN;
  if (!Number.isInteger(door) || door < 1) throw new Error("doorNumber must be a whole number from 1");
  return door;
}

function devicesOf(configuration) {
  return configuration && typeof configuration === "object" && Array.isArray(configuration.devices)
    ? configuration.devices.filter((d) => d && typeof d === "object")
    : [];
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const username = text(settings.username);
  const password = text(settings.password);
  const deviceId = text(settings.deviceId).trim();
  let token = "";
  let pollTimer = null;
  let polling = false;

  // Neither the password (plain or base64) nor the token goes into a log line.
  function hide(value) {
    let s = String(value);
    const encoded = password ? Buffer.from(password, "utf8").toString("base64") : "";
    for (const secret of [password, encoded, token]) if (secret) s = s.split(secret).join("***");
    return s.length > MAX_LOGGED_CHARS ? s.slice(0, MAX_LOGGED_CHARS) + "..." : s;
  }

  // ---- sign-in: true when a token is held afterwards

  async function login() {
    token = "";
    const form = new URLSearchParams([
      ["grant_type", "password"],
      ["client_id", "1000"],
      ["brand", "ALADDIN"],
      ["username", username],
      ["password", Buffer.from(password, "utf8").toString("base64")],
      ["platform", "platform"],
      ["model", "vorn"],
      ["app_version", "5.25"],
      ["build_number", "2038"],
      ["os_version", "12.0.0"],
    ]);
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    let status;
    let reply;
    try {
      const res = await fetch(API + "/oauth/token", {
        method: "POST",
        headers: { "X-Api-Key": API_KEY, BundleName: BUNDLE_NAME, "Content-Type": "application/x-www-form-urlencoded" },
        body: form.toString(),
        signal: controller.signal,
      });
      status = res.status;
      reply = parseJson(await readReply(res));
    } catch (e) {
      ctx.log("Login failed: " + hide(describe(e)));
      return false;
    } finally {
      limit.cancel();
    }
    const found = reply && typeof reply === "object" ? reply.access_token : undefined;
    if (status < 200 || status > 299 || typeof found !== "string" || found === "") {
      const why = reply && typeof reply === "object" && reply.error_description !== undefined ? reply.error_description : status;
      ctx.log("Login failed: " + hide(why));
      return false;
    }
    token = found;
    ctx.log("Logged in");
    return true;
  }

  // The JSON of a 2xx reply, or null. A 401 means the token expired: one new sign-in, one repeat.
  async function authorised(method, path, body) {
    if (!token && !(await login())) return null;
    const once = () => send(ctx, method, API + path, { "X-Api-Key": API_KEY, Authorization: "Bearer " + token }, body);
    let reply = await once();
    if (reply.status === 401) {
      token = "";
      if (!(await login())) return null;
      reply = await once();
    }
    return reply.ok ? reply.json : null;
  }

  // ---- doors

  async function command(key) {
    try {
      if (!deviceId) throw new Error("deviceId is not set");
      const door = doorNumberOf(settings);
      await authorised("POST", `/devices/${encodeURIComponent(deviceId)}/door/${door}/command`, { command_key: key });
    } catch (e) {
      ctx.log(`${key} failed: ` + hide(describe(e)));
    }
  }

  async function discover() {
    try {
      const configuration = await authorised("GET", "/configuration");
      if (configuration === null) return;
      const list = devicesOf(configuration).map((d) => ({
        id: d.id,
        name: d.name,
        doors: (Array.isArray(d.doors) ? d.doors : []).map((door) => (door && typeof door === "object" ? door.id : undefined)),
      }));
      ctx.setState("discovery.devices", JSON.stringify(list));
    } catch (e) {
      ctx.log("discoverDevices failed: " + hide(describe(e)));
    }
  }

  async function poll() {
    if (!deviceId || polling) return;
    polling = true;
    try {
      const doorId = String(doorNumberOf(settings));
      const configuration = await authorised("GET", "/configuration");
      const device = devicesOf(configuration).find((d) => text(d.id) === deviceId);
      const doors = device && Array.isArray(device.doors) ? device.doors : [];
      const door = doors.find((d) => d && typeof d === "object" && text(d.id) === doorId);
      if (door) {
        const name = Number.isInteger(door.status) && door.status >= 0 && door.status < DOOR_STATUS.length ? DOOR_STATUS[door.status] : "unknown";
        ctx.setState("door.status", name);
      }
    } catch (e) {
      ctx.log("Refresh failed: " + hide(describe(e)));
    } finally {
      polling = false;
    }
  }

  ctx.onAction("open", () => command("OpenDoor"));
  ctx.onAction("close", () => command("CloseDoor"));
  ctx.onAction("discoverDevices", () => discover());

  // ---- lifecycle

  return {
    onConnect() {
      poll();
      pollTimer = ctx.clock.every(POLL_MS, poll);
    },
    onDisconnect() {
      if (pollTimer) pollTimer.cancel();
      pollTimer = null;
    },
  };
}

module.exports = { create };
