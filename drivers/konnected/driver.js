"use strict";
// Konnected alarm panel board: an output (siren, strobe, relay) is switched by a PUT of
// {"pin": <pin>, "state": 1 or 0} to "/device" on the board's own web server.

const DEFAULT_PORT = 12345;
// The board answers at once; one silent for this long is taken as gone.
const REQUEST_TIMEOUT_MS = 10000;
// The board answers with the pin's new state, a few bytes.
const MAX_REPLY_BYTES = 16 * 1024;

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
  const address = `http://${conn.host}:${conn.port || DEFAULT_PORT}/device`;
  const pinText = settings.pin === undefined || settings.pin === null ? "" : String(settings.pin).trim();
  const pin = pinText === "" ? NaN : Number(pinText);

  async function setOutput(state) {
    const controller = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => controller.abort(new Error("no reply within 10 s")));
    try {
      if (!Number.isInteger(pin)) throw new Error("the pin setting is not a pin number");
      const res = await fetch(address, {
        method: "PUT",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ pin, state }),
        signal: controller.signal,
      });
      await readText(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
    } catch (e) {
      ctx.log("Command failed: " + errorText(e));
    } finally {
      timer.cancel();
    }
  }

  ctx.onAction("setOutputOn", () => setOutput(1));
  ctx.onAction("setOutputOff", () => setOutput(0));

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
