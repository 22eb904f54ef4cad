"use strict";
// One shell command per action over SSH: connect, sign in, run it on an exec channel, keep the
// end of its outputs and the exit code, disconnect. No session is kept between commands.

const { Client } = require("ssh2");

const DEFAULT_PORT = 22;
const DEFAULT_TIMEOUT_MS = 10000;
const KEEP_CHARS = 4000;
// A command that never ends must not hold its connection for ever.
const RUN_LIMIT_MS = 10 * 60 * 1000;

function numberOr(value, fallback) {
  const number = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  return Number.isFinite(number) && number > 0 ? number : fallback;
}

// Keeps the end of an output as bytes (enough for KEEP_CHARS characters of any width), so a
// character split between chunks is decoded whole, and any amount of output stays bounded.
const KEEP_BYTES = KEEP_CHARS * 4 + 4;

class Tail {
  constructor() {
    this.bytes = Buffer.alloc(0);
  }
  add(chunk) {
    const joined = Buffer.concat([this.bytes, Buffer.isBuffer(chunk) ? chunk : Buffer.from(String(chunk), "utf8")]);
    this.bytes = joined.length > KEEP_BYTES ? joined.subarray(joined.length - KEEP_BYTES) : joined;
  }
  get text() {
    return this.bytes.toString("utf8").slice(-KEEP_CHARS);
  }
}

function create(ctx) {
  const connection = (ctx.config && ctx.config.connection) || {};
  const settings = (ctx.config && ctx.config.settings) || {};

  // Runs the command; resolves with { code, stdout, stderr } or rejects with the reason.
  function run(command) {
    return new Promise((resolve, reject) => {
      const host = String(connection.host || "").trim();
      if (host === "") throw new Error("no host is set");
      const client = new Client();
      let done = false;
      let limit = null;
      const finish = (err, result) => {
        if (done) return;
        done = true;
        if (limit) limit.cancel();
        if (err) {
          client.destroy();
          reject(err);
        } else {
          client.end();
          resolve(result);
        }
      };
      client.on("ready", () => {
        client.exec(command, (err, stream) => {
          if (err) return finish(err);
          const stdout = new Tail();
          const stderr = new Tail();
          stream.on("data", (d) => stdout.add(d));
          stream.stderr.on("data", (d) => stderr.add(d));
          stream.on("close", (code) => finish(null, { code: code === undefined ? null : code, stdout: stdout.text, stderr: stderr.text }));
        });
      });
      client.on("error", (e) => finish(e));
      client.on("close", () => finish(new Error("the connection closed before the command finished")));
      limit = ctx.clock.after(RUN_LIMIT_MS, () => finish(new Error(`the command did not finish within ${RUN_LIMIT_MS / 1000} s`)));
      const options = {
        host,
        port: numberOr(connection.port, DEFAULT_PORT),
        username: String(settings.username || ""),
        readyTimeout: numberOr(settings.timeoutMs, DEFAULT_TIMEOUT_MS),
      };
      if (settings.privateKey) {
        options.privateKey = String(settings.privateKey);
        if (settings.passphrase) options.passphrase = String(settings.passphrase);
      } else {
        options.password = String(settings.password || "");
      }
      client.connect(options);
    });
  }

  ctx.onAction("runCommand", async (params) => {
    const command = params && params.command !== undefined && params.command !== null ? String(params.command) : "";
    try {
      if (command.trim() === "") throw new Error("no command given");
      const { code, stdout, stderr } = await run(command);
      ctx.setState("lastCommand", command);
      ctx.setState("lastExitCode", code);
      ctx.setState("lastOutput", stdout);
      ctx.setState("lastError", stderr);
      ctx.emitEvent("commandCompleted", { command, code });
    } catch (e) {
      const message = (e && e.message) || String(e);
      ctx.log("runCommand failed: " + message);
      ctx.setState("lastError", message);
    }
  });

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
