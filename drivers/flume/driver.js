"use strict";
// Flume water monitors through the vendor's API: an OAuth2 password grant at /oauth/token with
// the account and the API client's id and secret gives a bearer token, a JSON Web Token whose
// payload names the user. The driver signs in by itself when it needs to; the poll queries the
// last minute's flow of the chosen sensor.

const API = "https://api.flumewater.com";
const POLL_MS = 60000;
const ONE_MINUTE_MS = 60000;
// The cloud may take the connection and never answer: no call waits longer than this.
const REQUEST_TIME_LIMIT_MS = 15000;
// A device list or a query's answer is a few kilobytes: a longer reply is refused.
const MAX_REPLY_BYTES = 256 * 1024;
// Devices of this type are the flow sensors (type 1 is the bridge).
const SENSOR_TYPE = 2;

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

// The "user_id" in the token's payload (its middle part, base64url-encoded JSON).
function userIdOf(jwt) {
  const parts = String(jwt).split(".");
  if (parts.length < 2) return undefined;
  const payload = parseJson(Buffer.from(parts[1], "base64url").toString("utf8"));
  return payload && typeof payload === "object" ? payload.user_id : undefined;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const password = text(settings.password);
  const clientSecret = text(settings.clientSecret);
  const deviceId = text(settings.deviceId).trim();
  let token = "";
  let userId = "";
  let pollTimer = null;
  let polling = false;

  // Neither the password, the client secret nor the token goes into a log line.
  function hide(value) {
    let s = String(value);
    for (const secret of [password, clientSecret, token]) if (secret) s = s.split(secret).join("***");
    return s;
  }

  // ---- sign-in: true when a token is held afterwards; a refused grant is not logged

  async function login() {
    token = "";
    userId = "";
    try {
      const reply = await send(ctx, "POST", API + "/oauth/token", {}, {
        grant_type: "password",
        client_id: text(settings.clientId),
        client_secret: clientSecret,
        username: text(settings.username),
        password,
      });
      const data = reply.json && typeof reply.json === "object" && Array.isArray(reply.json.data) ? reply.json.data[0] : undefined;
      const found = data && typeof data === "object" ? data.access_token : undefined;
      if (typeof found !== "string" || found === "") return false;
      const user = userIdOf(found);
      if (user === undefined || user === null || user === "") return false;
      token = found;
      userId = String(user);
      return true;
    } catch (e) {
      ctx.log("Login failed: " + hide(describe(e)));
      return false;
    }
  }

  // The JSON of a 2xx reply, or null when no sign-in succeeds. A 401 drops the token, so that
  // the next call signs in again rather than failing for the rest of the run.
  async function call(method, path, body) {
    if (!token && !(await login())) return null;
    const reply = await send(ctx, method, API + `/users/${encodeURIComponent(userId)}` + path, { Authorization: "Bearer " + token }, body);
    if (reply.status === 401) token = "";
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
    return reply.json;
  }

  function dataOf(reply) {
    return reply && typeof reply === "object" && Array.isArray(reply.data) ? reply.data : [];
  }

  // ---- sensors

  async function discover() {
    try {
      const reply = await call("GET", "/devices");
      if (reply === null) return;
      const list = dataOf(reply)
        .filter((d) => d && typeof d === "object" && d.type === SENSOR_TYPE)
        .map((d) => ({ id: d.id, name: d.location_name }));
      ctx.setState("discovery.devices", JSON.stringify(list));
    } catch (e) {
      ctx.log("discoverDevices failed: " + hide(describe(e)));
    }
  }

  async function poll() {
    if (!deviceId || polling) return;
    polling = true;
    try {
      const since = new Date(Date.now() - ONE_MINUTE_MS).toISOString().slice(0, 19);
      const reply = await call("POST", `/devices/${encodeURIComponent(deviceId)}/query`, {
        queries: [{ request_id: "cur", bucket: "MIN", since_datetime: since, operation: "SUM" }],
      });
      const first = dataOf(reply)[0];
      const cur = first && typeof first === "object" && Array.isArray(first.cur) ? first.cur[0] : undefined;
      const value = cur && typeof cur === "object" ? cur.value : undefined;
      if (value !== undefined && value !== null) ctx.setState("water.currentFlowRate", value);
    } catch (e) {
      ctx.log("Refresh failed: " + hide(describe(e)));
    } finally {
      polling = false;
    }
  }

  ctx.onAction("discoverDevices", () => discover());
  ctx.onAction("refresh", () => poll());

  // ---- lifecycle

  return {
    onConnect() {
      pollTimer = ctx.clock.every(POLL_MS, poll);
    },
    onDisconnect() {
      if (pollTimer) pollTimer.cancel();
      pollTimer = null;
    },
  };
}

module.exports = { create };
