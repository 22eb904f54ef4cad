"use strict";
// Hunter Hydrawise controllers through the Hydrawise REST API v1, with the account's API key as
// the query parameter "api_key". Everything is a GET: setzone.php runs, stops or suspends one
// zone (a "relay"), statusschedule.php lists the zones. Nothing is polled.

const API = "https://api.hydrawise.com/api/v1";
const DEFAULT_RUN_SECONDS = 300;
const DEFAULT_SUSPEND_SECONDS = 86400;
// The API answers in a second or two; one that hangs must not hold an action for ever.
const REQUEST_TIME_LIMIT_MS = 15000;
// A controller's status and schedule is a few KiB: past this a reply is refused.
const MAX_REPLY_BYTES = 512 * 1024;

// ---- parameters

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function secondsParam(params, fallback) {
  const value = params.durationSeconds;
  if (value === undefined || value === null || value === "") return fallback;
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

  // The key travels in the query, and an error text may quote the address: it is blanked out.
  function describe(error) {
    let message = String((error && error.message) || error);
    if (error && error.cause && error.cause.message) message += `: ${error.cause.message}`;
    return apiKey === "" ? message : message.split(apiKey).join("***");
  }

  // A refused key answers 4xx: that is a failure, never a command that seemed to go through.
  async function get(page, query) {
    if (apiKey === "") throw new Error("no API key set");
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const res = await fetch(`${API}/${page}?${query}api_key=${apiKey}`, { signal: controller.signal });
      const reply = await readReply(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return reply;
    } finally {
      limit.cancel();
    }
  }

  function relayOf(params) {
    const relay = text(params.relayId) || text(settings.relayId);
    if (relay === "") throw new Error("no relayId given or set");
    return encodeURIComponent(relay);
  }

  function action(id, run) {
    ctx.onAction(id, async (params) => {
      try {
        await run(params);
      } catch (e) {
        ctx.log(`${id} failed: ` + describe(e));
      }
    });
  }

  // ---- zone commands

  action("runZone", (params) =>
    get("setzone.php", `action=run&relay_id=${relayOf(params)}&period_id=999&custom=${secondsParam(params, DEFAULT_RUN_SECONDS)}&`),
  );
  action("stopZone", (params) => get("setzone.php", `action=stop&relay_id=${relayOf(params)}&`));
  action("suspendZone", (params) =>
    get(
      "setzone.php",
      `action=suspend&relay_id=${relayOf(params)}&period_id=999&custom=${secondsParam(params, DEFAULT_SUSPEND_SECONDS)}&`,
    ),
  );

  // ---- discovery

  action("discoverZones", async () => {
    const status = parseJson(await get("statusschedule.php", ""));
    const relays = status && Array.isArray(status.relays) ? status.relays : [];
    const zones = relays.filter((r) => r && typeof r === "object").map((r) => ({ id: r.relay_id, name: r.name }));
    ctx.setState("discovery.zones", JSON.stringify(zones));
  });

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
