"use strict";
// Somfy TaHoma through the Overkiz end-user API ("/enduser-mobile-web/enduserAPI" on the
// vendor's server). A form POST to "/login" gives a session cookie; commands are POSTs of an
// action group to "/exec/apply" carrying that cookie. A 401 means the session ended.

const DEFAULT_ENDPOINT = "ha101-1.overkiz.com";
// The vendor's server relays commands to the box; silent this long, it is taken as gone.
const REQUEST_TIMEOUT_MS = 20000;
// Login and apply replies are small objects.
const MAX_REPLY_BYTES = 64 * 1024;
const COMMAND_LABEL = "Vorn command";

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

// ---- lifecycle

function create(ctx) {
  const conn = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const endpoint = conn.endpoint ? String(conn.endpoint).trim() : DEFAULT_ENDPOINT;
  const api = `https://${endpoint}/enduser-mobile-web/enduserAPI`;
  let cookie = null; // the session, until a 401 or the end of the instance

  async function post(path, headers, body) {
    const controller = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => controller.abort(new Error("no reply within 20 s")));
    try {
      const res = await fetch(api + path, { method: "POST", headers, body, signal: controller.signal });
      await readText(res);
      return res;
    } finally {
      timer.cancel();
    }
  }

  async function login() {
    const form = new URLSearchParams({ userId: settings.username || "", userPassword: settings.password || "" });
    const res = await post("/login", { "Content-Type": "application/x-www-form-urlencoded" }, form);
    const setCookie = res.headers.get("set-cookie");
    if (!res.ok || !setCookie) return false;
    cookie = setCookie.split(";")[0];
    return true;
  }

  function apply(commandBody) {
    return post("/exec/apply", { "Content-Type": "application/json", Cookie: cookie }, commandBody);
  }

  async function command(name, parameters) {
    const body = JSON.stringify({
      label: COMMAND_LABEL,
      actions: [{ deviceURL: settings.deviceUrl, commands: [{ name, parameters }] }],
    });
    try {
      if (!settings.deviceUrl) throw new Error("no deviceUrl set");
      if (!cookie && !(await login())) {
        ctx.log("Login failed - check TaHoma account credentials");
        return;
      }
      let res = await apply(body);
      if (res.status === 401) {
        // The session ended: one new login, and the command once more.
        cookie = null;
        if (!(await login())) {
          ctx.log("Login failed - check TaHoma account credentials");
          return;
        }
        res = await apply(body);
        if (res.status === 401) cookie = null;
      }
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
    } catch (e) {
      ctx.log("Command failed: " + errorText(e));
    }
  }

  ctx.onAction("open", () => command("open", []));
  ctx.onAction("close", () => command("close", []));
  ctx.onAction("setPosition", (params) => command("setClosure", [clamp(Math.round(numberParam(params, "position")), 0, 100)]));
  ctx.onAction("stop", () => command("stop", []));

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
