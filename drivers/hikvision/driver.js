"use strict";
// Hikvision cameras and recorders: ISAPI over HTTP. Each request goes out without credentials
// first; a 401 is answered with Digest (or Basic, when the device asks for that) and sent again.

const crypto = require("crypto");

const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 64 * 1024;

// ---- requests

function baseUrl(config) {
  const connection = config.connection || {};
  const host = String(connection.host || "").trim();
  if (!/^[A-Za-z0-9.\-:[\]]+$/.test(host)) throw new Error("host is not set or not a host name");
  const port = connection.port === undefined || connection.port === null || connection.port === "" ? 80 : Number(connection.port);
  if (!Number.isInteger(port) || port < 1 || port > 65535) throw new Error("port must be a number from 1 to 65535");
  return "http://" + host + ":" + port;
}

function failureText(e) {
  return e && e.cause && e.cause.message ? `${e.message} (${e.cause.message})` : (e && e.message) || String(e);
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

function md5(text) {
  return crypto.createHash("md5").update(text, "utf8").digest("hex");
}

// "Digest realm="x", qop="auth,auth-int", nonce=abc" -> {realm, qop, nonce}
function challengeParams(header) {
  const params = {};
  const text = header.replace(/^\s*digest\s*/i, "");
  const pair = /([A-Za-z0-9_-]+)\s*=\s*(?:"([^"]*)"|([^,]*))/g;
  let m;
  while ((m = pair.exec(text)) !== null) params[m[1].toLowerCase()] = m[2] !== undefined ? m[2] : m[3].trim();
  return params;
}

// RFC 2617 with MD5; `uri` is the path and query exactly as sent.
function buildDigestHeader(method, uri, challenge, username, password) {
  const c = challengeParams(challenge);
  const realm = c.realm || "";
  const nonce = c.nonce || "";
  const ha1 = md5(`${username}:${realm}:${password}`);
  const ha2 = md5(`${method}:${uri}`);
  const qop = c.qop ? c.qop.split(",")[0].trim() : "";
  const nc = "00000001";
  const cnonce = crypto.randomBytes(8).toString("hex");
  const response = qop ? md5(`${ha1}:${nonce}:${nc}:${cnonce}:${qop}:${ha2}`) : md5(`${ha1}:${nonce}:${ha2}`);
  let header = `Digest username="${username}", realm="${realm}", nonce="${nonce}", uri="${uri}", response="${response}"`;
  if (qop) header += `, qop=${qop}, nc=${nc}, cnonce="${cnonce}"`;
  if (c.opaque !== undefined) header += `, opaque="${c.opaque}"`;
  return header;
}

function positiveInteger(value, fallback, name) {
  if (value === undefined || value === null || value === "") return fallback;
  const number = Number(value);
  if (!Number.isInteger(number) || number < 1) throw new Error(name + " must be a whole number from 1");
  return number;
}

// ---- lifecycle

function create(ctx) {
  const settings = ctx.config.settings || {};
  const username = settings.username === undefined || settings.username === null ? "admin" : String(settings.username);
  const password = settings.password === undefined || settings.password === null ? "" : String(settings.password);

  async function request(method, path, body) {
    const url = baseUrl(ctx.config) + path;
    const abort = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
    const headers = body === undefined ? {} : { "Content-Type": "application/xml" };
    try {
      let response = await fetch(url, { method, headers, body, signal: abort.signal });
      if (response.status === 401 && username) {
        const challenge = response.headers.get("www-authenticate") || "";
        await readCapped(response).catch(() => {});
        const authorization = /^\s*digest/i.test(challenge)
          ? buildDigestHeader(method, path, challenge, username, password)
          : "Basic " + Buffer.from(username + ":" + password, "utf8").toString("base64");
        response = await fetch(url, {
          method,
          headers: Object.assign({}, headers, { Authorization: authorization }),
          body,
          signal: abort.signal,
        });
      }
      const reply = await readCapped(response);
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      return reply.toString("utf8");
    } finally {
      timer.cancel();
    }
  }

  function channel() {
    return positiveInteger(settings.channel, 1, "channel");
  }

  function onCommand(id, run) {
    ctx.onAction(id, async (params) => {
      try {
        await run(params || {});
      } catch (e) {
        ctx.log(id + " failed: " + failureText(e));
      }
    });
  }

  function motionDetection(enabled) {
    return request(
      "PUT",
      "/ISAPI/System/Video/inputs/channels/" + channel() + "/motionDetection",
      `<MotionDetection><enabled>${enabled}</enabled></MotionDetection>`
    );
  }

  onCommand("enableMotionDetection", () => motionDetection(true));
  onCommand("disableMotionDetection", () => motionDetection(false));
  onCommand("triggerOutput", (params) =>
    request(
      "PUT",
      "/ISAPI/System/IO/outputs/" + positiveInteger(params.outputId, 1, "outputId") + "/trigger",
      "<IOPortData><outputState>high</outputState></IOPortData>"
    )
  );
  onCommand("reboot", () => request("PUT", "/ISAPI/System/reboot"));

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
