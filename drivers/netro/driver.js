"use strict";
// Netro irrigation controllers through the Netro Public API (NPA) v1, with the controller's
// serial number (its device key) as the query parameter "key". Everything is a GET: water.json
// starts watering, stop_water.json stops it, zones.json lists the zones. Nothing is polled.

const API = "https://api.netrohome.com/npa/v1";
const DEFAULT_MINUTES = 10;
// The API answers in a second or two; one that hangs must not hold an action for ever.
const REQUEST_TIME_LIMIT_MS = 15000;
// A zone list is a few KiB: past this a reply is refused.
const MAX_REPLY_BYTES = 256 * 1024;

// ---- parameters

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function minutesParam(params) {
  const value = params.durationMinutes;
  if (value === undefined || value === null || value === "") return DEFAULT_MINUTES;
  const minutes = typeof value === "number" || typeof value === "string" ? Number(value) : NaN;
  if (!Number.isFinite(minutes) || minutes <= 0) throw new Error("durationMinutes must be a number above 0");
  return minutes;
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
  const deviceKey = text(settings.deviceKey);

  // The key travels in the query, and an error text may quote the address: it is blanked out.
  function describe(error) {
    let message = String((error && error.message) || error);
    if (error && error.cause && error.cause.message) message += `: ${error.cause.message}`;
    return deviceKey === "" ? message : message.split(deviceKey).join("***");
  }

  // A refused key answers 4xx: that is a failure, never a command that seemed to go through.
  async function get(page, query) {
    if (deviceKey === "") throw new Error("no device key set");
    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    try {
      const res = await fetch(`${API}/${page}?key=${deviceKey}${query}`, { signal: controller.signal });
      const reply = await readReply(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return reply;
    } finally {
      limit.cancel();
    }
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

  action("startWatering", (params) => {
    const zones = text(params.zones);
    const query = `&duration=${minutesParam(params)}` + (zones === "" ? "" : `&zones=${encodeURIComponent(zones)}`);
    return get("water.json", query);
  });
  action("stopWatering", () => get("stop_water.json", ""));

  action("discoverZones", async () => {
    const reply = parseJson(await get("zones.json", ""));
    const list = reply && reply.data && Array.isArray(reply.data.zones) ? reply.data.zones : [];
    const zones = list.filter((z) => z && typeof z === "object").map((z) => ({ id: z.id, name: z.name }));
    ctx.setState("discovery.zones", JSON.stringify(zones));
  });

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
