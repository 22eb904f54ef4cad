"use strict";
// OPNsense: the firewall's REST API under "https://<host>/api", authenticated with an API key
// and secret as Basic credentials. Service and system commands are POSTs; the firmware status a GET.

// The firewall answers within seconds (a firmware check may take a few); silent this long is gone.
const REQUEST_TIMEOUT_MS = 30000;
// The firmware status document stays well below this.
const MAX_REPLY_BYTES = 256 * 1024;

// ---- action parameters: a missing service is refused before anything is sent.

function textParam(params, key) {
  const value = params[key];
  if (value === undefined || value === null || String(value).trim() === "") throw new Error(`${key} is required`);
  return String(value).trim();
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
  const api = `https://${conn.host}/api`;
  const credentials = `${settings.apiKey || ""}:${settings.apiSecret || ""}`;
  const headers = {
    Authorization: "Basic " + Buffer.from(credentials, "utf8").toString("base64"),
    "Content-Type": "application/json",
  };

  async function request(method, path) {
    const controller = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => controller.abort(new Error("no reply within 30 s")));
    try {
      const res = await fetch(api + path, { method, headers, signal: controller.signal });
      const text = await readText(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return text;
    } finally {
      timer.cancel();
    }
  }

  async function read() {
    try {
      const reply = JSON.parse(await request("GET", "/core/firmware/status"));
      if (reply && typeof reply.status === "string") ctx.setState("firmware.status", reply.status);
    } catch (e) {
      ctx.log("Refresh failed: " + errorText(e));
    }
  }

  async function post(actionId, path) {
    try {
      await request("POST", path);
    } catch (e) {
      ctx.log(`${actionId} failed: ` + errorText(e));
    }
  }

  ctx.onAction("reboot", () => post("reboot", "/core/system/reboot"));
  for (const [actionId, verb] of [["restartService", "restart"], ["stopService", "stop"], ["startService", "start"]]) {
    ctx.onAction(actionId, (params) => {
      const service = encodeURIComponent(textParam(params, "service"));
      return post(actionId, `/core/service/${verb}/${service}`);
    });
  }
  ctx.onAction("refresh", () => read());

  return {
    onConnect() {
      read();
    },
    onDisconnect() {},
  };
}

module.exports = { create };
