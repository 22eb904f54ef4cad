"use strict";
// AdGuard Home: the control API under "/control" (Basic authentication when a user is set).
// Protection is switched by a POST of {"enabled", "duration"} to "/control/protection", the
// duration in milliseconds (0: until switched again); "/control/status" and "/control/stats" are read.

const DEFAULT_PORT = 3000;
const POLL_MS = 60000;
// The server answers at once; one silent for this long is taken as gone.
const REQUEST_TIMEOUT_MS = 10000;
// "/control/stats" carries per-hour lists and top-domain tables; it stays well below this.
const MAX_REPLY_BYTES = 1024 * 1024;
const MS_PER_MINUTE = 60000;

// ---- action parameters: a non-numeric value is refused before anything is sent.

function numberParam(params, key, fallback) {
  const value = params[key];
  if (value === undefined || value === null || value === "") return fallback;
  const number = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error(`${key} must be a number`);
  return number;
}

// ---- requests: each with a time limit and a bounded reply

function errorText(e) {
  if (e && e.cause && e.cause.message) return `${e.message} (${e.cause.message})`;
  return e && e.message ? e.message : String(e);
}

async function readText(res) {
  if (!res.body) return "";
  const parts = [];
  let size = 0;
  for await (const chunk of res.body) {
    size += chunk.length;
    if (size > MAX_REPLY_BYTES) throw new Error(`reply larger than ${MAX_REPLY_BYTES} bytes`);
    parts.push(chunk);
  }
  return Buffer.concat(parts).toString("utf8");
}

// ---- lifecycle

function create(ctx) {
  const conn = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const control = `http://${conn.host}:${conn.port || DEFAULT_PORT}/control`;
  const headers = { "Content-Type": "application/json" };
  if (settings.username) {
    const credentials = `${settings.username}:${settings.password || ""}`;
    headers.Authorization = "Basic " + Buffer.from(credentials, "utf8").toString("base64");
  }
  let poll = null;

  async function request(method, path, body) {
    const controller = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => controller.abort(new Error("no reply within 10 s")));
    try {
      const init = { method, headers, signal: controller.signal };
      if (body !== undefined) init.body = JSON.stringify(body);
      const res = await fetch(control + path, init);
      const text = await readText(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return text;
    } finally {
      timer.cancel();
    }
  }

  async function read() {
    try {
      const status = JSON.parse(await request("GET", "/status"));
      if (status && typeof status.protection_enabled === "boolean") {
        ctx.setState("protection.enabled", status.protection_enabled);
      }
      const stats = JSON.parse(await request("GET", "/stats"));
      if (stats && typeof stats.num_dns_queries === "number") ctx.setState("stats.queriesToday", stats.num_dns_queries);
      if (stats && typeof stats.num_blocked_filtering === "number") {
        ctx.setState("stats.blockedToday", stats.num_blocked_filtering);
      }
    } catch (e) {
      ctx.log("Refresh failed: " + errorText(e));
    }
  }

  async function protect(enabled, duration) {
    try {
      await request("POST", "/protection", { enabled, duration });
    } catch (e) {
      ctx.log("Command failed: " + errorText(e));
      return;
    }
    read();
  }

  ctx.onAction("enableProtection", () => protect(true, 0));
  ctx.onAction("disableProtection", (params) => {
    const minutes = Math.max(0, numberParam(params, "durationMinutes", 0));
    return protect(false, Math.round(minutes * MS_PER_MINUTE));
  });
  ctx.onAction("refresh", () => read());

  return {
    onConnect() {
      read();
      poll = ctx.clock.every(POLL_MS, read);
    },
    onDisconnect() {
      if (poll) poll.cancel();
      poll = null;
    },
  };
}

module.exports = { create };
