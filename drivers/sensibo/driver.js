"use strict";
// Sensibo air-conditioner controllers through the Sensibo API v2, with the API key from
// home.sensibo.com as the query parameter "apiKey". A pod's whole "acState" is sent at every
// change: the current one is read, the change merged into it, and the result POSTed.

const API = "https://home.sensibo.com/api/v2";
const POLL_MS = 60000;
// The API answers in a second or two; one that hangs must not hold the poll for ever.
const REQUEST_TIME_LIMIT_MS = 15000;
// A pod's state is under 1 KiB, an account's pod list a few: past this a reply is refused.
const MAX_REPLY_BYTES = 256 * 1024;

// ---- parameters

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function temperatureParam(params) {
  const value = params.value;
  const degrees = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isFinite(degrees)) throw new Error("value must be a number");
  return Math.round(degrees);
}

function modeParam(params) {
  const mode = text(params.mode);
  if (mode === "") throw new Error("mode is not set");
  return mode;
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
  try {
    return JSON.parse(body);
  } catch (e) {
    throw new Error("reply is not JSON");
  }
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const apiKey = text(settings.apiKey);
  const podId = text(settings.podId);
  let pollTimer = null;
  let pollInFlight = false; // a tick that finds the last poll still waiting is skipped, not stacked

  // The key travels in the query, and an error text may quote the address: it is blanked out.
  function describe(error) {
    let message = String((error && error.message) || error);
    if (error && error.cause && error.cause.message) message += `: ${error.cause.message}`;
    if (apiKey === "") return message;
    return message.split(apiKey).join("***");
  }

  // ---- requests: a refusal (401 for a wrong key, 404 for an unknown pod) is a failure

  async function request(method, path, query, body) {
    if (apiKey === "") throw new Error("no API key set");
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const res = await fetch(`${API}${path}?${query}apiKey=${apiKey}`, {
        method,
        headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: controller.signal,
      });
      const reply = await readReply(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return parseJson(reply);
    } finally {
      limit.cancel();
    }
  }

  function podPath() {
    if (podId === "") throw new Error("no podId set");
    return `/pods/${encodeURIComponent(podId)}`;
  }

  async function readAcState() {
    const reply = await request("GET", podPath(), "fields=acState&");
    const acState = reply && reply.result && reply.result.acState;
    if (!acState || typeof acState !== "object") throw new Error("reply has no acState");
    return acState;
  }

  // ---- status

  async function refresh() {
    if (apiKey === "" || podId === "") return;
    try {
      const acState = await readAcState();
      ctx.setState("ac.on", Boolean(acState.on));
      if (acState.targetTemperature !== undefined) ctx.setState("ac.targetTemperature", acState.targetTemperature);
      if (acState.mode !== undefined) ctx.setState("ac.mode", acState.mode);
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

  // ---- changes: read, merge, send the whole state, then read again

  async function change(params, changes) {
    try {
      const merged = Object.assign({}, await readAcState(), changes(params));
      await request("POST", podPath() + "/acStates", "", { acState: merged });
    } catch (e) {
      ctx.log("Command failed: " + describe(e));
      return;
    }
    await refresh();
  }

  ctx.onAction("turnOn", (params) => change(params, () => ({ on: true })));
  ctx.onAction("turnOff", (params) => change(params, () => ({ on: false })));
  ctx.onAction("setTemperature", (params) =>
    change(params, (p) => ({ on: true, targetTemperature: temperatureParam(p), temperatureUnit: "C" })),
  );
  ctx.onAction("setMode", (params) => change(params, (p) => ({ on: true, mode: modeParam(p) })));

  ctx.onAction("discoverPods", async () => {
    try {
      const reply = await request("GET", "/users/me/pods", "");
      const pods = reply && Array.isArray(reply.result) ? reply.result : [];
      ctx.setState(
        "discovery.pods",
        JSON.stringify(pods.filter((p) => p && typeof p === "object" && p.id !== undefined).map((p) => ({ id: p.id }))),
      );
    } catch (e) {
      ctx.log("discoverPods failed: " + describe(e));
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
