"use strict";
// Reolink cameras: the JSON command interface, POST /cgi-bin/api.cgi?cmd=... with the login in
// the query (the camera takes it nowhere else on this path). Motion is read every 20 s.

const POLL_MS = 20000;
const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 64 * 1024;

function baseUrl(config) {
  const connection = config.connection || {};
  const host = String(connection.host || "").trim();
  if (!/^[A-Za-z0-9.\-:[\]]+$/.test(host)) throw new Error("host is not set or not a host name");
  const port = connection.port === undefined || connection.port === null || connection.port === "" ? 80 : Number(connection.port);
  if (!Number.isInteger(port) || port < 1 || port > 65535) throw new Error("port must be a number from 1 to 65535");
  return "http://" + host + ":" + port;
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

function channelNumber(value) {
  if (value === undefined || value === null || value === "") return 0;
  const number = Number(value);
  if (!Number.isInteger(number) || number < 0) throw new Error("channel must be a whole number from 0");
  return number;
}

function word(value, name) {
  const text = value === undefined || value === null ? "" : String(value).trim();
  if (text === "") throw new Error(name + " is not given");
  return text;
}

function ptzSpeed(value) {
  if (value === undefined || value === null || value === "") return 32;
  const speed = Number(value);
  if (!Number.isInteger(speed) || speed < 1 || speed > 64) throw new Error("speed must be a whole number from 1 to 64");
  return speed;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const username = settings.username === undefined || settings.username === null || settings.username === "" ? "admin" : String(settings.username);
  const password = settings.password === undefined || settings.password === null ? "" : String(settings.password);
  let poll = null;
  let reading = false;

  // The request address holds the password: a failure text never shows it, however fetch words it.
  function failureText(e) {
    let text = e && e.cause && e.cause.message ? `${e.message} (${e.cause.message})` : (e && e.message) || String(e);
    for (const secret of [password, encodeURIComponent(password)]) {
      if (secret !== "") text = text.split(secret).join("***");
    }
    return text;
  }

  async function command(cmd, param) {
    const url = baseUrl(ctx.config) + "/cgi-bin/api.cgi?cmd=" + cmd + "&user=" + encodeURIComponent(username) +
      "&password=" + encodeURIComponent(password);
    const abort = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
    let text;
    try {
      const response = await fetch(url, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify([{ cmd, action: 0, param }]),
        signal: abort.signal,
      });
      text = (await readCapped(response)).toString("utf8");
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
    } finally {
      timer.cancel();
    }
    let reply;
    try {
      reply = JSON.parse(text);
    } catch (e) {
      throw new Error("Reolink API error: the reply is not JSON");
    }
    const entry = Array.isArray(reply) ? reply[0] : undefined;
    // Anything but a list whose first entry answers the command is a failure, never a success.
    if (!entry || typeof entry !== "object") throw new Error("Reolink API error");
    if (entry.error) {
      const detail = entry.error && typeof entry.error.detail === "string" ? entry.error.detail : "";
      throw new Error(detail || "Reolink API error");
    }
    return entry.value;
  }

  async function refresh() {
    if (reading) return;
    reading = true;
    try {
      const value = await command("GetMdState", { channel: channelNumber(settings.channel) });
      if (value && typeof value === "object" && value.state !== undefined) ctx.setState("motion.detected", Number(value.state) === 1);
    } catch (e) {
      ctx.log("refresh failed: " + failureText(e));
    } finally {
      reading = false;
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

  onCommand("ptzMove", (params) =>
    command("PtzCtrl", { channel: channelNumber(settings.channel), op: word(params.direction, "direction"), speed: ptzSpeed(params.speed) })
  );
  onCommand("ptzStop", () => command("PtzCtrl", { channel: channelNumber(settings.channel), op: "Stop" }));
  onCommand("setIrLights", (params) => command("SetIrLights", { IrLights: { state: word(params.state, "state") } }));
  ctx.onAction("refreshMotion", () => refresh());

  return {
    onConnect() {
      refresh();
      if (!poll) poll = ctx.clock.every(POLL_MS, refresh);
    },
    onDisconnect() {
      if (poll) poll.cancel();
      poll = null;
    },
  };
}

module.exports = { create };
