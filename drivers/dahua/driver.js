"use strict";
// Dahua cameras, recorders and VTO door stations: the CGI interface over HTTP, all GET, with
// Digest sign-in after the device's 401. While connected the driver keeps the event manager's
// stream open and turns its "Code=...;action=..." lines into events.

const crypto = require("crypto");

const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 64 * 1024;
const EVENT_PATH = "/cgi-bin/eventManager.cgi?action=attach&codes=[All]&heartbeat=5";
// The device sends a heartbeat every 5 s: a stream silent for this long is dead.
const STREAM_SILENCE_MS = 30000;
const REATTACH_MS = 3000;
// A line longer than this is no event line: what was kept of it is dropped.
const MAX_LINE_BYTES = 64 * 1024;
const PTZ_CODES = ["Up", "Down", "Left", "Right", "ZoomTele", "ZoomWide"];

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

function channelNumber(value) {
  if (value === undefined || value === null || value === "") return 1;
  const number = Number(value);
  if (!Number.isInteger(number) || number < 0) throw new Error("channel must be a whole number from 0");
  return number;
}

function ptzCode(value) {
  const code = value === undefined || value === null ? "" : String(value).trim();
  if (!PTZ_CODES.includes(code)) throw new Error("code must be one of " + PTZ_CODES.join(", "));
  return code;
}

function ptzSpeed(value) {
  if (value === undefined || value === null || value === "") return 4;
  const speed = Number(value);
  if (!Number.isInteger(speed) || speed < 1 || speed > 8) throw new Error("speed must be a whole number from 1 to 8");
  return speed;
}

// "Code=VideoMotion;action=Start;index=0" -> {Code: "VideoMotion", action: "Start", index: "0"}
function eventFields(line) {
  const fields = {};
  for (const part of line.split(";")) {
    const mark = part.indexOf("=");
    const key = (mark < 0 ? part : part.slice(0, mark)).trim();
    if (key !== "") fields[key] = mark < 0 ? "" : part.slice(mark + 1).trim();
  }
  return fields;
}

// ---- lifecycle

function create(ctx) {
  const settings = ctx.config.settings || {};
  const username = settings.username === undefined || settings.username === null ? "" : String(settings.username);
  const password = settings.password === undefined || settings.password === null ? "" : String(settings.password);
  let monitoring = false;
  let streamAbort = null; // the open event request, aborted at disconnect
  let pause = null; // {timer, resolve} while waiting to attach again

  // Sends a GET; a 401 gets it again with Digest credentials. Resolves with the response, whose
  // body is left to the caller.
  async function send(path, signal) {
    const url = baseUrl(ctx.config) + path;
    let response = await fetch(url, { signal });
    if (response.status === 401 && username) {
      const challenge = response.headers.get("www-authenticate") || "";
      await readCapped(response).catch(() => {});
      response = await fetch(url, {
        headers: { Authorization: buildDigestHeader("GET", path, challenge, username, password) },
        signal,
      });
    }
    return response;
  }

  async function get(path) {
    const abort = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
    try {
      const response = await send(path, abort.signal);
      const reply = (await readCapped(response)).toString("utf8");
      // The door release answers 400 with "OK" while the door opens.
      if (response.status === 400 && /^ok/i.test(reply.trim())) return reply;
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      return reply;
    } finally {
      timer.cancel();
    }
  }

  function handleLine(line) {
    if (!line.startsWith("Code=")) return; // boundaries, part headers, heartbeats
    const fields = eventFields(line);
    if (fields.Code === "VideoMotion") ctx.emitEvent("motion", { action: fields.action });
    else if (fields.Code === "BackKeyLight") ctx.emitEvent("ring", fields);
    else ctx.emitEvent("alarmEvent", fields);
  }

  async function attachOnce() {
    const abort = new AbortController();
    streamAbort = abort;
    let silence = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
    const quiet = () => {
      silence.cancel();
      silence = ctx.clock.after(STREAM_SILENCE_MS, () => abort.abort(new Error(`nothing received for ${STREAM_SILENCE_MS} ms`)));
    };
    try {
      const response = await send(EVENT_PATH, abort.signal);
      if (!response.ok || !response.body) {
        if (response.body) response.body.cancel();
        throw new Error("eventManager.cgi returned " + response.status);
      }
      quiet();
      let pending = Buffer.alloc(0);
      for await (const chunk of response.body) {
        if (!monitoring) break;
        quiet();
        pending = pending.length === 0 ? Buffer.from(chunk) : Buffer.concat([pending, Buffer.from(chunk)]);
        let end;
        while ((end = pending.indexOf(10)) >= 0) {
          const line = pending.subarray(0, end).toString("utf8").trim();
          pending = pending.subarray(end + 1);
          handleLine(line);
        }
        if (pending.length > MAX_LINE_BYTES) pending = Buffer.alloc(0);
      }
    } finally {
      silence.cancel();
      if (streamAbort === abort) streamAbort = null;
    }
  }

  function waitToReattach() {
    return new Promise((resolve) => {
      const timer = ctx.clock.after(REATTACH_MS, () => {
        pause = null;
        resolve();
      });
      pause = { timer, resolve };
    });
  }

  async function monitor() {
    while (monitoring) {
      try {
        await attachOnce();
      } catch (e) {
        if (monitoring) ctx.log("event stream error: " + failureText(e));
      }
      if (!monitoring) break;
      await waitToReattach();
    }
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

  // One request serves a recorder's access-control relay and a door station's lock.
  onCommand("openDoor", () =>
    get("/cgi-bin/accessControl.cgi?action=openDoor&channel=" + channelNumber(settings.channel) + "&UserID=101&Type=Remote")
  );
  onCommand("ptzStart", (params) =>
    get(
      "/cgi-bin/ptz.cgi?action=start&channel=" + channelNumber(settings.channel) + "&code=" + ptzCode(params.code) +
        "&arg1=0&arg2=" + ptzSpeed(params.speed) + "&arg3=0"
    )
  );
  onCommand("ptzStop", (params) =>
    get(
      "/cgi-bin/ptz.cgi?action=stop&channel=" + channelNumber(settings.channel) + "&code=" +
        ptzCode(params.code === undefined || params.code === null || params.code === "" ? "Up" : params.code) +
        "&arg1=0&arg2=0&arg3=0"
    )
  );
  onCommand("reboot", () => get("/cgi-bin/magicBox.cgi?action=reboot"));

  return {
    onConnect() {
      if (monitoring) return;
      monitoring = true;
      monitor();
    },
    onDisconnect() {
      monitoring = false;
      if (streamAbort) streamAbort.abort(new Error("disconnected"));
      if (pause) {
        pause.timer.cancel();
        pause.resolve();
        pause = null;
      }
    },
  };
}

module.exports = { create };
