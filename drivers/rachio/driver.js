"use strict";
// Rachio irrigation controllers through the Rachio public API, with the API key from the Rachio
// app as a Bearer token. Commands are PUTs with a small JSON body and answer 204; the devices
// and their zones are listed from the account's person record. Nothing is polled.

const API = "https://api.rach.io/1/public";
const DEFAULT_ZONE_SECONDS = 300;
// The API answers in a second or two; one that hangs must not hold an action for ever.
const REQUEST_TIME_LIMIT_MS = 15000;
// A person record with its devices and zones is a few tens of KiB: past this it is refused.
const MAX_REPLY_BYTES = 1024 * 1024;

// ---- parameters and settings

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function secondsParam(params) {
  const value = params.durationSeconds;
  if (value === undefined || value === null || value === "") return DEFAULT_ZONE_SECONDS;
  const seconds = typeof value === "number" || typeof value === "string" ? Number(value) : NaN;
  if (!Number.isFinite(seconds) || seconds <= 0) throw new Error("durationSeconds must be a number above 0");
  return Math.round(seconds);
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

  // The key never shows in a log line, even where an error text quotes what was sent.
  function describe(error) {
    let message = String((error && error.message) || error);
    if (error && error.cause && error.cause.message) message += `: ${error.cause.message}`;
    return apiKey === "" ? message : message.split(apiKey).join("***");
  }

  // ---- requests: a status outside 2xx is a failure; 204 has no result

  async function request(method, path, body) {
    if (apiKey === "") throw new Error("no API key set");
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const res = await fetch(API + path, {
        method,
        headers: { Authorization: "Bearer " + apiKey, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: controller.signal,
      });
      const reply = await readReply(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      if (res.status === 204 || reply.trim() === "") return null;
      return parseJson(reply);
    } finally {
      limit.cancel();
    }
  }

  function deviceId() {
    const id = text(settings.deviceId);
    if (id === "") throw new Error("no deviceId set: run Discover Devices and pick one from there");
    return id;
  }

  // Runs one action's request and logs its failure under the action's name.
  function action(id, run) {
    ctx.onAction(id, async (params) => {
      try {
        await run(params);
      } catch (e) {
        ctx.log(`${id} failed: ` + describe(e));
      }
    });
  }

  // ---- commands

  action("startZone", async (params) => {
    const zoneId = text(params.zoneId) || text(settings.zoneId);
    if (zoneId === "") throw new Error("no zoneId given or set");
    await request("PUT", "/zone/start", { id: zoneId, duration: secondsParam(params) });
  });
  action("stopWatering", () => request("PUT", "/device/stop_water", { id: deviceId() }));
  action("enableSchedule", () => request("PUT", "/device/on", { id: deviceId() }));
  action("disableSchedule", () => request("PUT", "/device/off", { id: deviceId() }));

  // ---- discovery: the person behind the key, then that person's devices and their zones

  action("discoverDevices", async () => {
    const me = await request("GET", "/person/info");
    if (!me || typeof me.id !== "string" || me.id === "") throw new Error("reply has no person id");
    const person = await request("GET", `/person/${encodeURIComponent(me.id)}`);
    const devices = person && Array.isArray(person.devices) ? person.devices : [];
    const list = devices
      .filter((d) => d && typeof d === "object")
      .map((d) => ({
        id: d.id,
        name: d.name,
        zones: (Array.isArray(d.zones) ? d.zones : []).filter((z) => z && typeof z === "object").map((z) => ({ id: z.id, name: z.name })),
      }));
    ctx.setState("discovery.devices", JSON.stringify(list));
  });

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
