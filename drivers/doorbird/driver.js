"use strict";
// DoorBird door stations: the LAN API over HTTP, Basic credentials on every request. While
// connected the driver keeps monitor.cgi open and turns its "doorbell:H" and "motionsensor:H"
// lines into events.

const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 64 * 1024;
const MONITOR_PATH = "/bha-api/monitor.cgi?ring=doorbell,motionsensor";
// The monitor may say nothing for long stretches; past this it is opened afresh.
const STREAM_SILENCE_MS = 300000;
const REATTACH_MS = 3000;
// A repeat of the same event within this time is the same press or the same movement.
const REPEAT_MS = 2000;
// A line longer than this is no monitor line: what was kept of it is dropped.
const MAX_LINE_BYTES = 64 * 1024;

// ---- requests

function baseUrl(config) {
  const host = String((config.connection && config.connection.host) || "").trim();
  if (!/^[A-Za-z0-9.\-:[\]]+$/.test(host)) throw new Error("host is not set or not a host name");
  return "http://" + host;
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

// ---- lifecycle

function create(ctx) {
  const settings = ctx.config.settings || {};
  const username = settings.username === undefined || settings.username === null ? "" : String(settings.username);
  const password = settings.password === undefined || settings.password === null ? "" : String(settings.password);
  const authorization = "Basic " + Buffer.from(username + ":" + password, "utf8").toString("base64");
  let monitoring = false;
  let streamAbort = null; // the open monitor request, aborted at disconnect
  let pause = null; // {timer, resolve} while waiting to open the monitor again
  const lastEmitted = { ring: -Infinity, motion: -Infinity };

  async function get(path) {
    const abort = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
    try {
      const response = await fetch(baseUrl(ctx.config) + path, { headers: { Authorization: authorization }, signal: abort.signal });
      const reply = await readCapped(response);
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      return reply.toString("utf8");
    } finally {
      timer.cancel();
    }
  }

  function emitOnce(id) {
    const now = Date.now();
    if (now - lastEmitted[id] < REPEAT_MS) return;
    lastEmitted[id] = now;
    ctx.emitEvent(id, {});
  }

  function handleLine(line) {
    if (line === "doorbell:H") emitOnce("ring");
    else if (line === "motionsensor:H") emitOnce("motion");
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
      const response = await fetch(baseUrl(ctx.config) + MONITOR_PATH, {
        headers: { Authorization: authorization },
        signal: abort.signal,
      });
      if (!response.ok || !response.body) {
        if (response.body) response.body.cancel();
        throw new Error("monitor.cgi returned " + response.status);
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
        if (monitoring) ctx.log("monitor stream error: " + failureText(e));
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

  onCommand("openDoor", (params) => {
    const relay = params.relay === undefined || params.relay === null ? "" : String(params.relay);
    return get("/bha-api/open-door.cgi" + (relay === "" ? "" : "?r=" + encodeURIComponent(relay)));
  });
  onCommand("lightOn", () => get("/bha-api/light-on.cgi"));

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
