"use strict";
// Universal Devices ISY994 / eisy: the controller's REST interface for a baseline and commands,
// and its XML event subscription over a WebSocket for changes. The status is also polled, as a
// fallback for a subscription that drops events. Node states are keyed by the node address.

const https = require("https");

const RECONNECT_MS = 5000;
const STALE_MS = 180000;
const STALE_CHECK_MS = 30000;
const DEFAULT_POLL_MS = 5000;
const MIN_POLL_MS = 1000; // a shorter poll only keeps the controller busy answering
const REQUEST_TIMEOUT_MS = 15000;
const MAX_REPLY_BYTES = 8 * 1024 * 1024;
// The origin the controllers expect on an event subscription.
const SUBSCRIBE_ORIGIN = "com.universal-devices.websockets.isy";

// ---- small XML reading (the controller's replies are flat and regular)

function decodeXml(text) {
  return String(text)
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'")
    .replace(/&#(\d+);/g, (m, n) => String.fromCodePoint(Math.min(Number(n), 0x10ffff)))
    .replace(/&amp;/g, "&");
}

function attribute(attributes, name) {
  const m = new RegExp(`(?:^|\\s)${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)')`).exec(attributes);
  return m ? decodeXml(m[1] !== undefined ? m[1] : m[2]) : undefined;
}

function elementText(xml, name) {
  const m = new RegExp(`<${name}(?:\\s[^>]*)?>([\\s\\S]*?)</${name}>`).exec(xml);
  return m ? decodeXml(m[1]).trim() : undefined;
}

// ---- settings

function numberOr(value, fallback) {
  const number = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  return Number.isFinite(number) ? number : fallback;
}

function baseAddress(config) {
  const connection = (config && config.connection) || {};
  const settings = (config && config.settings) || {};
  const secure = settings.useHttps === true;
  const host = String(connection.host || "").trim();
  if (!/^[A-Za-z0-9.\-]+$|^\[[0-9A-Fa-f:.]+\]$/.test(host)) throw new Error("host is not set or not a host name");
  const port = connection.port !== undefined && connection.port !== null && connection.port !== "" ? connection.port : secure ? 8443 : 80;
  return `${secure ? "https" : "http"}://${host}:${port}`;
}

// A path segment from a parameter: encoded, and never "." or ".." that would move up the path.
function segment(value, what) {
  const text = value === undefined || value === null ? "" : String(value).trim();
  if (text === "" || text === "." || text === "..") throw new Error(`${what} is required`);
  return encodeURIComponent(text);
}

function failureText(e) {
  return e && e.cause && e.cause.message ? `${e.message} (${e.cause.message})` : (e && e.message) || String(e);
}

function create(ctx) {
  const settings = (ctx.config && ctx.config.settings) || {};
  const secure = settings.useHttps === true;
  const authorization = "Basic " + Buffer.from(`${settings.username || ""}:${settings.password || ""}`).toString("base64");
  const insecureAgent = secure ? new https.Agent({ rejectUnauthorized: false }) : undefined;

  const lastValues = new Map(); // "address|property" -> raw value
  let silentMs = 0; // time since the last subscription activity, counted in staleness checks
  let seenActivity = false;
  let socket = null;
  let reopenTimer = null;
  let statusTimer = null;
  let staleTimer = null;
  let stopped = false;
  let polling = false;

  // ---- requests

  function fetchText(url, headers) {
    const abort = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
    return (async () => {
      try {
        const response = await fetch(url, { headers, signal: abort.signal });
        const parts = [];
        let size = 0;
        if (response.body) {
          for await (const chunk of response.body) {
            size += chunk.length;
            if (size > MAX_REPLY_BYTES) throw new Error(`reply is over ${MAX_REPLY_BYTES} bytes`);
            parts.push(chunk);
          }
        }
        if (response.status >= 400) throw new Error(`HTTP ${response.status}`);
        return Buffer.concat(parts).toString("utf8");
      } finally {
        timer.cancel();
      }
    })();
  }

  function httpsText(url, headers) {
    return new Promise((resolve, reject) => {
      let settled = false;
      const parts = [];
      let size = 0;
      const done = (err, text) => {
        if (settled) return;
        settled = true;
        timer.cancel();
        if (err) reject(err);
        else resolve(text);
      };
      const req = https.request(url, { method: "GET", headers, agent: insecureAgent }, (res) => {
        res.on("data", (chunk) => {
          size += chunk.length;
          if (size > MAX_REPLY_BYTES) {
            res.destroy();
            return done(new Error(`reply is over ${MAX_REPLY_BYTES} bytes`));
          }
          parts.push(chunk);
        });
        res.on("end", () => {
          if (res.statusCode >= 400) return done(new Error(`HTTP ${res.statusCode}`));
          done(null, Buffer.concat(parts).toString("utf8"));
        });
        res.on("error", (e) => done(e));
      });
      const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => {
        req.destroy();
        done(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`));
      });
      req.on("error", (e) => done(e));
      req.end();
    });
  }

  function get(path, extraHeaders) {
    const url = baseAddress(ctx.config) + path;
    const headers = Object.assign({ Authorization: authorization }, extraHeaders || {});
    return secure ? httpsText(url, headers) : fetchText(url, headers);
  }

  // ---- states

  function update(address, property, value) {
    if (typeof value !== "number" || !Number.isFinite(value)) return;
    const key = address + "|" + property;
    if (lastValues.get(key) === value) return;
    if (property === "ST") {
      lastValues.set(key, value);
      ctx.setState("node.on", value > 0, address);
      ctx.setState("node.level", Math.round((value / 255) * 100), address);
      ctx.emitEvent("stateChanged", { address, property, value });
    } else if (property === "CLISPH" || property === "CLISPC") {
      lastValues.set(key, value);
      ctx.setState(property === "CLISPH" ? "climate.heatSetpoint" : "climate.coolSetpoint", Math.round(value / 10), address);
      ctx.emitEvent("stateChanged", { address, property, value: value / 10 });
    } else if (property === "ERR") {
      lastValues.set(key, value);
      ctx.setState("node.error", value > 0, address);
      ctx.emitEvent("stateChanged", { address, property, value });
    }
  }

  function numberIn(text) {
    return text === undefined || text.trim() === "" ? NaN : Number(text);
  }

  async function readStatus() {
    if (polling) return;
    polling = true;
    try {
      const xml = await get("/rest/status");
      const nodes = /<node\b([^>]*?)(?:\/>|>([\s\S]*?)<\/node>)/g;
      let m;
      while ((m = nodes.exec(xml))) {
        const address = attribute(m[1], "id");
        if (!address || !m[2]) continue;
        const properties = /<property\b([^>]*?)\/?>/g;
        let p;
        while ((p = properties.exec(m[2]))) {
          const property = attribute(p[1], "id");
          if (property) update(address, property, numberIn(attribute(p[1], "value")));
        }
      }
    } catch (e) {
      ctx.log("initial status fetch failed:", failureText(e));
    } finally {
      polling = false;
    }
  }

  // ---- event subscription

  function onMessage(data) {
    silentMs = 0;
    seenActivity = true;
    const xml = String(data);
    const control = elementText(xml, "control");
    const node = elementText(xml, "node");
    const action = elementText(xml, "action");
    if (!control || !node || action === undefined) return;
    if (control === "ST" || control === "CLISPH" || control === "CLISPC" || control === "ERR") {
      update(node, control, numberIn(action));
    }
  }

  function openStream() {
    if (stopped) return;
    let address;
    try {
      address = baseAddress(ctx.config).replace(/^http/, "ws") + "/rest/subscribe";
    } catch (e) {
      ctx.log("Event stream error:", failureText(e));
      return;
    }
    const ws = new WebSocket(address, "ISYSUB", {
      headers: { Authorization: authorization, Origin: SUBSCRIBE_ORIGIN },
      rejectUnauthorized: !secure,
    });
    socket = ws;
    ws.on("open", () => {
      silentMs = 0;
      seenActivity = true;
      ctx.log("Event stream connected:", address);
    });
    ws.on("message", onMessage);
    ws.on("error", (e) => ctx.log("Event stream error:", failureText(e)));
    ws.on("close", () => {
      if (socket === ws) socket = null;
      if (stopped) return;
      ctx.log(`Event stream disconnected, reconnecting in ${RECONNECT_MS}ms`);
      if (reopenTimer) reopenTimer.cancel();
      reopenTimer = ctx.clock.after(RECONNECT_MS, () => {
        reopenTimer = null;
        openStream();
      });
    });
  }

  function checkStale() {
    if (stopped || !seenActivity) return;
    silentMs += STALE_CHECK_MS;
    if (silentMs <= STALE_MS) return;
    ctx.log(`No subscription activity in over ${STALE_MS / 1000}s - reopening event stream`);
    if (reopenTimer) reopenTimer.cancel();
    reopenTimer = null;
    const old = socket;
    socket = null;
    if (old) {
      old.removeAllListeners("close");
      old.on("error", () => {});
      old.terminate();
    }
    silentMs = 0;
    openStream();
  }

  // ---- commands

  async function nodeCommand(params, control, value) {
    const address = params && params.address;
    try {
      let path = `/rest/nodes/${segment(address, "address")}/cmd/${segment(control, "control")}`;
      if (value !== undefined && value !== null && String(value) !== "") path += "/" + segment(value, "value");
      await get(path, { Connection: "close" });
    } catch (e) {
      ctx.log(`Command failed (${address} ${control}): ` + failureText(e));
    }
  }

  function scaled(value, fallback, what) {
    const number = value === undefined || value === null || value === "" ? fallback : Number(value);
    if (!Number.isFinite(number)) throw new Error(`${what} must be a number`);
    return number;
  }

  async function numberCommand(params, control, compute) {
    let value;
    try {
      value = compute();
    } catch (e) {
      ctx.log(`Command failed (${params && params.address} ${control}): ` + failureText(e));
      return;
    }
    await nodeCommand(params, control, value);
  }

  ctx.onAction("nodeOn", (params) => nodeCommand(params, "DON"));
  ctx.onAction("nodeOff", (params) => nodeCommand(params, "DOF"));
  ctx.onAction("nodeSetLevel", (params) =>
    numberCommand(params, "DON", () => {
      const level = Math.min(100, Math.max(0, scaled(params.level, 100, "level")));
      return Math.round((level / 100) * 255);
    }));
  ctx.onAction("climateSetHeatSetpoint", (params) =>
    numberCommand(params, "CLISPH", () => Math.round(scaled(params.setpoint, 68, "setpoint") * 10)));
  ctx.onAction("climateSetCoolSetpoint", (params) =>
    numberCommand(params, "CLISPC", () => Math.round(scaled(params.setpoint, 76, "setpoint") * 10)));
  ctx.onAction("sendRawCommand", (params) => nodeCommand(params, params.control, params.value));

  async function programCommand(programId, command) {
    try {
      await get(`/rest/programs/${segment(programId, "programId")}/${segment(command, "clause")}`);
    } catch (e) {
      ctx.log(`Program command failed (${programId} ${command}): ` + failureText(e));
    }
  }

  ctx.onAction("runProgram", (params) =>
    programCommand(params.programId, params.clause === undefined || params.clause === null || params.clause === "" ? "run" : params.clause));
  ctx.onAction("enableProgram", (params) => programCommand(params.programId, "enable"));
  ctx.onAction("disableProgram", (params) => programCommand(params.programId, "disable"));

  ctx.onAction("setVariable", async (params) => {
    const varType = params.varType === undefined || params.varType === null || params.varType === "" ? 2 : params.varType;
    try {
      await get(`/rest/vars/set/${segment(varType, "varType")}/${segment(params.varId, "varId")}/${segment(params.value, "value")}`);
    } catch (e) {
      ctx.log(`setVariable failed (${varType}/${params.varId}): ` + failureText(e));
    }
  });

  ctx.onAction("discoverNodes", async () => {
    try {
      const xml = await get("/rest/nodes");
      const found = [];
      const nodes = /<node\b[^>]*>([\s\S]*?)<\/node>/g;
      let m;
      while ((m = nodes.exec(xml))) {
        const address = elementText(m[1], "address");
        if (!address) continue;
        const name = elementText(m[1], "name");
        found.push({ address, name: name || address });
      }
      ctx.setState("discovery.nodes", JSON.stringify(found));
      ctx.emitEvent("nodesDiscovered", { count: found.length });
    } catch (e) {
      ctx.log("node discovery failed:", failureText(e));
    }
  });

  return {
    onConnect() {
      let base;
      try {
        base = baseAddress(ctx.config);
      } catch (e) {
        ctx.log("Cannot connect:", failureText(e));
        return;
      }
      ctx.log("Connecting to", base);
      readStatus();
      openStream();
      const pollMs = Math.max(MIN_POLL_MS, numberOr(settings.pollIntervalMs, DEFAULT_POLL_MS));
      statusTimer = ctx.clock.every(pollMs, readStatus);
      staleTimer = ctx.clock.every(STALE_CHECK_MS, checkStale);
    },
    onDisconnect() {
      stopped = true;
      if (reopenTimer) reopenTimer.cancel();
      if (statusTimer) statusTimer.cancel();
      if (staleTimer) staleTimer.cancel();
      reopenTimer = statusTimer = staleTimer = null;
      if (socket) {
        const old = socket;
        socket = null;
        old.terminate();
      }
    },
  };
}

module.exports = { create };
