"use strict";
// Presence by ping: a host that answers one ping within 2 s is home. Only changes are reported,
// so the first check after a start always reports.

const { execFile } = require("child_process");

const DEFAULT_INTERVAL_S = 30;
const MIN_INTERVAL_S = 5;
// ping gives up after 2 s; this only ends a ping that hangs in name resolution.
const RUN_LIMIT_MS = 15000;
const MAX_OUTPUT_BYTES = 64 * 1024;

// A name or address, never something ping would read as an option or more than one argument.
function hostOf(settings) {
  const host = String((settings && settings.host) || "").trim();
  if (host === "") return "";
  if (!/^[A-Za-z0-9][A-Za-z0-9._:%\-]*$/.test(host) || host.length > 253) return null;
  return host;
}

function intervalSeconds(settings) {
  const value = settings ? settings.intervalSeconds : undefined;
  const number = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  return Math.max(MIN_INTERVAL_S, Number.isFinite(number) ? number : DEFAULT_INTERVAL_S);
}

function create(ctx) {
  const settings = (ctx.config && ctx.config.settings) || {};
  let timer = null;
  let last = null; // nothing known until the first check
  let running = false;

  function ping(host) {
    return new Promise((resolve) => {
      execFile("ping", ["-c", "1", "-W", "2", host], { timeout: RUN_LIMIT_MS, maxBuffer: MAX_OUTPUT_BYTES },
        (err) => resolve(err));
    });
  }

  async function check() {
    const host = hostOf(settings);
    if (host === "") return;
    if (host === null) {
      ctx.log("The host setting is not an address or host name");
      return;
    }
    if (running) return;
    running = true;
    let err;
    try {
      err = await ping(host);
    } finally {
      running = false;
    }
    // A ping program that can't be started says nothing about the host.
    if (err && typeof err.code === "string") {
      ctx.log("Cannot run ping: " + err.message);
      return;
    }
    const home = !err;
    if (home === last) return;
    last = home;
    ctx.setState("presence.home", home);
    ctx.emitEvent(home ? "arrived" : "departed", {});
  }

  ctx.onAction("checkNow", () => check());

  return {
    onConnect() {
      check();
      timer = ctx.clock.every(intervalSeconds(settings) * 1000, check);
    },
    onDisconnect() {
      if (timer) timer.cancel();
      timer = null;
    },
  };
}

module.exports = { create };
