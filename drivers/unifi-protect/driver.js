"use strict";
// UniFi Protect on a UniFi OS console: the Protect API under /proxy/protect/api with an API key
// in the X-API-KEY header. The chosen camera is polled; a new lastMotion or lastRing time is a
// motion or ring event.

const POLL_MS = 10000;
const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 4 * 1024 * 1024; // the bootstrap of a large site is big

function baseUrl(config) {
  const host = String((config.connection && config.connection.host) || "").trim();
  if (!/^[A-Za-z0-9.\-:[\]]+$/.test(host)) throw new Error("host is not set or not a host name");
  return `https://${host}/proxy/protect/api`;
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

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function truth(value) {
  if (typeof value === "string") return !["", "0", "false", "off", "no"].includes(value.trim().toLowerCase());
  return Boolean(value);
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const apiKey = text(settings.apiKey);
  const cameraId = text(settings.cameraId).trim();
  let poll = null;
  let reading = false;
  let lastMotion; // undefined until the first reading, so that one counts as new
  let lastRing;

  async function api(method, path, body) {
    const abort = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
    try {
      const init = { method, headers: { "X-API-KEY": apiKey, "Content-Type": "application/json" }, signal: abort.signal };
      if (body !== undefined) init.body = JSON.stringify(body);
      const response = await fetch(baseUrl(ctx.config) + path, init);
      if (response.status === 204) return null;
      const bytes = await readCapped(response);
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      if (bytes.length === 0) return null;
      try {
        return JSON.parse(bytes.toString("utf8"));
      } catch (e) {
        throw new Error("reply is not JSON");
      }
    } finally {
      timer.cancel();
    }
  }

  function cameraPath() {
    if (cameraId === "") throw new Error("cameraId is not set");
    return "/cameras/" + encodeURIComponent(cameraId);
  }

  async function pollCamera() {
    if (reading || cameraId === "" || apiKey === "") return;
    reading = true;
    try {
      const camera = await api("GET", cameraPath());
      if (!camera || typeof camera !== "object") throw new Error("reply is not a camera");
      const motion = camera.lastMotion === undefined ? null : camera.lastMotion;
      const ring = camera.lastRing === undefined ? null : camera.lastRing;
      if (motion !== null && motion !== lastMotion) ctx.emitEvent("motion", { cameraId });
      if (ring !== null && ring !== lastRing) ctx.emitEvent("ring", { cameraId });
      lastMotion = motion;
      lastRing = ring;
      const mode = camera.recordingSettings && camera.recordingSettings.mode;
      if (typeof mode === "string") ctx.setState("camera.recordingMode", mode);
    } catch (e) {
      ctx.log("Poll failed: " + failureText(e));
    } finally {
      reading = false;
    }
  }

  function onAction(id, run) {
    ctx.onAction(id, async (params) => {
      try {
        await run(params);
      } catch (e) {
        ctx.log(`${id} failed: ` + failureText(e));
      }
    });
  }

  ctx.onAction("discoverCameras", async () => {
    try {
      const bootstrap = await api("GET", "/bootstrap");
      const cameras = bootstrap && Array.isArray(bootstrap.cameras) ? bootstrap.cameras : null;
      if (!cameras) throw new Error("reply has no cameras list");
      const list = cameras.filter((c) => c && typeof c === "object").map((c) => ({ id: c.id, name: c.name, type: c.type }));
      ctx.setState("discovery.cameras", JSON.stringify(list));
    } catch (e) {
      ctx.log("Discovery failed: " + failureText(e));
    }
  });
  onAction("setRecordingMode", (params) => {
    const mode = text(params.mode).trim();
    if (mode === "") throw new Error("mode is empty");
    return api("PATCH", cameraPath(), { recordingSettings: { mode } });
  });
  onAction("playChime", () => api("POST", cameraPath() + "/talkback-session", {}));
  onAction("setStatusLight", (params) => api("PATCH", cameraPath(), { ledSettings: { isEnabled: truth(params.on) } }));

  return {
    onConnect() {
      pollCamera();
      poll = ctx.clock.every(POLL_MS, pollCamera);
    },
    onDisconnect() {
      if (poll) poll.cancel();
      poll = null;
    },
  };
}

module.exports = { create };
