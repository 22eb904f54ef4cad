"use strict";
// Internet speed through Ookla's "speedtest" command-line program and its JSON output. One test
// at a time; a test takes up to two minutes.

const { execFile } = require("child_process");

const RUN_LIMIT_MS = 120000;
const MIN_INTERVAL_MINUTES = 1; // a test saturates the link for a while: never more often than this
const MAX_OUTPUT_BYTES = 1024 * 1024;
const DOWNLOAD_PAGE = "https://www.speedtest.net/apps/cli";

// 0 (or nothing) runs tests only on request; a shorter period than a minute is taken as a minute.
function intervalMinutes(settings) {
  const value = settings ? settings.intervalMinutes : undefined;
  const number = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  return Number.isFinite(number) && number > 0 ? Math.max(MIN_INTERVAL_MINUTES, number) : 0;
}

function round(value, decimals) {
  const scale = Math.pow(10, decimals);
  return Math.round(value * scale) / scale;
}

// A number the program reported, or an error naming what is missing: a half-read result must not
// pass for a measured speed of 0.
function measured(result, section, field) {
  const part = result && typeof result === "object" ? result[section] : undefined;
  const value = part && typeof part === "object" ? part[field] : undefined;
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) {
    throw new Error(`the program's result has no ${section}.${field}`);
  }
  return value;
}

function run() {
  return new Promise((resolve, reject) => {
    execFile("speedtest", ["--accept-license", "--accept-gdpr", "-f", "json"],
      { timeout: RUN_LIMIT_MS, maxBuffer: MAX_OUTPUT_BYTES }, (err, stdout) => {
        if (!err) return resolve(stdout);
        if (err.code === "ENOENT") {
          return reject(new Error(`the speedtest command-line program was not found - install it from ${DOWNLOAD_PAGE} first`));
        }
        if (err.killed) return reject(new Error(`the program did not finish within ${RUN_LIMIT_MS / 1000} s`));
        reject(new Error(String(err.message).split("\n").filter((l) => l !== "").slice(0, 3).join(" ").slice(0, 500)));
      });
  });
}

function create(ctx) {
  const settings = (ctx.config && ctx.config.settings) || {};
  let timer = null;
  let running = false;

  async function test() {
    if (running) {
      ctx.log("A speed test is already running");
      return;
    }
    running = true;
    try {
      const stdout = await run();
      let result;
      try {
        result = JSON.parse(stdout);
      } catch (e) {
        throw new Error("the program's output is not JSON");
      }
      const downloadMbps = (measured(result, "download", "bandwidth") * 8) / 1000000;
      const uploadMbps = (measured(result, "upload", "bandwidth") * 8) / 1000000;
      const pingMs = measured(result, "ping", "latency");
      ctx.setState("speed.downloadMbps", round(downloadMbps, 2));
      ctx.setState("speed.uploadMbps", round(uploadMbps, 2));
      ctx.setState("speed.pingMs", round(pingMs, 1));
      ctx.setState("speed.lastRunAt", new Date().toISOString());
      ctx.emitEvent("testComplete", { downloadMbps, uploadMbps, pingMs });
    } catch (e) {
      ctx.log("Speed test failed: " + ((e && e.message) || String(e)));
    } finally {
      running = false;
    }
  }

  ctx.onAction("runTest", () => test());

  return {
    onConnect() {
      const minutes = intervalMinutes(settings);
      if (minutes > 0) timer = ctx.clock.every(minutes * 60000, test);
    },
    onDisconnect() {
      if (timer) timer.cancel();
      timer = null;
    },
  };
}

module.exports = { create };
