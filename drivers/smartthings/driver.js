"use strict";
// Samsung SmartThings devices through the SmartThings API, with a personal access token as a
// Bearer token. A command is POST /devices/<id>/commands with one capability command for the
// "main" component; the status is GET /devices/<id>/status, read from components.main.

const API = "https://api.smartthings.com/v1";
const POLL_MS = 30000;
// The API answers in a second or two; one that hangs must not hold the poll for ever.
const REQUEST_TIME_LIMIT_MS = 15000;
// A status or device list of a large home runs to a few hundred KiB: past this it is refused.
const MAX_REPLY_BYTES = 2 * 1024 * 1024;

// ---- parameters

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function levelParam(params) {
  const value = params.value;
  const level = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isFinite(level)) throw new Error("value must be a number");
  return Math.min(100, Math.max(0, level));
}

// The arguments of "sendCommand": a JSON array as text; anything else sends none.
function argsParam(value) {
  if (typeof value !== "string" || value.trim() === "") return [];
  try {
    const args = JSON.parse(value);
    return Array.isArray(args) ? args : [];
  } catch (e) {
    return [];
  }
}

// ---- replies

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

function parseJson(body) {
  if (body.trim() === "") return null;
  try {
    return JSON.parse(body);
  } catch (e) {
    throw new Error("reply is not JSON");
  }
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const token = text(settings.token);
  const deviceId = text(settings.deviceId);
  let pollTimer = null;
  let pollInFlight = false; // a tick that finds the last poll still waiting is skipped, not stacked

  // The token never shows in a log line or an action's error, even where a text quotes a request.
  function describe(error) {
    let message = String((error && error.message) || error);
    if (error && error.cause && error.cause.message) message += `: ${error.cause.message}`;
    return token === "" ? message : message.split(token).join("***");
  }

  // ---- requests

  async function request(method, path, body) {
    if (token === "") throw new Error("no access token set");
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const res = await fetch(API + path, {
        method,
        headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: controller.signal,
      });
      const reply = await readReply(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return parseJson(reply);
    } catch (e) {
      throw new Error(describe(e));
    } finally {
      limit.cancel();
    }
  }

  async function command(capability, name, args) {
    if (deviceId === "") throw new Error("no deviceId set");
    await request("POST", `/devices/${encodeURIComponent(deviceId)}/commands`, {
      commands: [{ component: "main", capability, command: name, arguments: args || [] }],
    });
  }

  // ---- status

  async function refresh() {
    if (token === "" || deviceId === "") return;
    try {
      const status = await request("GET", `/devices/${encodeURIComponent(deviceId)}/status`);
      const main = status && status.components && status.components.main;
      if (!main || typeof main !== "object") throw new Error("reply has no main component");
      if (main.switch) ctx.setState("device.on", Boolean(main.switch.switch && main.switch.switch.value === "on"));
      const level = main.switchLevel && main.switchLevel.level ? main.switchLevel.level.value : undefined;
      if (typeof level === "number") ctx.setState("device.level", level);
      ctx.emitEvent("statusChanged", { status: main });
    } catch (e) {
      ctx.log("Refresh failed: " + describe(e));
    }
  }

  function tick() {
    if (pollInFlight) return;
    pollInFlight = true;
    refresh().finally(() => {
      pollInFlight = false;
    });
  }

  // ---- actions: a refused command ends the action with its error

  ctx.onAction("turnOn", async () => {
    await command("switch", "on");
    await refresh();
  });
  ctx.onAction("turnOff", async () => {
    await command("switch", "off");
    await refresh();
  });
  ctx.onAction("setLevel", async (params) => {
    await command("switchLevel", "setLevel", [levelParam(params)]);
    await refresh();
  });
  ctx.onAction("sendCommand", async (params) => {
    const capability = text(params.capability);
    const name = text(params.command);
    if (capability === "" || name === "") throw new Error("capability and command must be set");
    await command(capability, name, argsParam(params.args));
  });

  ctx.onAction("discoverDevices", async () => {
    try {
      const reply = await request("GET", "/devices");
      const items = reply && Array.isArray(reply.items) ? reply.items : [];
      const devices = items
        .filter((d) => d && typeof d === "object" && typeof d.deviceId === "string")
        .map((d) => ({ id: d.deviceId, name: d.label || d.name || "" }));
      ctx.setState("discovery.devices", JSON.stringify(devices));
    } catch (e) {
      ctx.log("Discovery failed: " + describe(e));
    }
  });
  ctx.onAction("refresh", () => refresh());

  // ---- lifecycle

  return {
    onConnect() {
      tick();
      pollTimer = ctx.clock.every(POLL_MS, tick);
    },
    onDisconnect() {
      if (pollTimer) pollTimer.cancel();
      pollTimer = null;
    },
  };
}

module.exports = { create };
