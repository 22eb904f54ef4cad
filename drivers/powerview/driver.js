"use strict";
// Hunter Douglas PowerView: the hub's REST interface under "/home". A shade is moved by a PUT of
// {"positions": {"primary": 0-100}} to "/home/shades/positions?ids=[<shade>]" and read from
// "/home/shades/<shade>".

const POLL_MS = 30000;
// The hub answers within a few seconds (it may wake the shade first); silent this long is gone.
const REQUEST_TIMEOUT_MS = 15000;
// A hub's shade list with names and positions stays well below this.
const MAX_REPLY_BYTES = 512 * 1024;
// No home has more shades than this; a longer list is cut there.
const MAX_SHADES = 500;

// ---- action parameters: a missing or non-numeric value is refused before anything is sent.

function numberParam(params, key) {
  const value = params[key];
  const number = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error(`${key} must be a number`);
  return number;
}

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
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

// ---- parsing of replies

// "shadeIds" lists plain ids; "shadeData" lists shade objects; either may be what the hub gives.
function shadesOf(reply) {
  let list = [];
  if (reply && Array.isArray(reply.shadeIds)) list = reply.shadeIds;
  else if (reply && Array.isArray(reply.shadeData)) list = reply.shadeData;
  return list.slice(0, MAX_SHADES).map((entry) =>
    entry && typeof entry === "object" ? { id: entry.id, name: entry.name } : { id: entry });
}

// ---- lifecycle

function create(ctx) {
  const conn = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const shadeId = settings.shadeId === undefined || settings.shadeId === null ? "" : String(settings.shadeId).trim();
  const home = `http://${conn.host}/home`;
  let poll = null;

  async function request(method, path, body) {
    const controller = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => controller.abort(new Error("no reply within 15 s")));
    try {
      const init = { method, signal: controller.signal };
      if (body !== undefined) {
        init.headers = { "Content-Type": "application/json" };
        init.body = JSON.stringify(body);
      }
      const res = await fetch(home + path, init);
      const text = await readText(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return text;
    } finally {
      timer.cancel();
    }
  }

  async function read() {
    if (!shadeId) return;
    try {
      const shade = JSON.parse(await request("GET", "/shades/" + encodeURIComponent(shadeId)));
      const primary = shade && shade.positions ? shade.positions.primary : undefined;
      if (typeof primary === "number") ctx.setState("shade.position", primary);
    } catch (e) {
      ctx.log("Refresh failed: " + errorText(e));
    }
  }

  async function move(position) {
    try {
      if (!shadeId) throw new Error("no shadeId set");
      const ids = `[${encodeURIComponent(shadeId)}]`;
      await request("PUT", `/shades/positions?ids=${ids}`, { positions: { primary: position } });
    } catch (e) {
      ctx.log("Command failed: " + errorText(e));
      return;
    }
    read();
  }

  async function discover() {
    try {
      const shades = shadesOf(JSON.parse(await request("GET", "/shades")));
      ctx.setState("discovery.shades", JSON.stringify(shades));
    } catch (e) {
      ctx.log("discoverShades failed: " + errorText(e));
    }
  }

  ctx.onAction("open", () => move(100));
  ctx.onAction("close", () => move(0));
  ctx.onAction("setPosition", (params) => move(clamp(Math.round(numberParam(params, "value")), 0, 100)));
  ctx.onAction("discoverShades", () => discover());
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
