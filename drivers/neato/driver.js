"use strict";
// Neato robot vacuums through the vendor's cloud, the way the Neato app signs in: POST /sessions
// on the account host with the e-mail and password gives an access token, sent as
// "Authorization: Token token=...". The robot list comes from the account host; commands go to
// the robot-messaging host as messages {reqId, cmd, params}. The session lives until the stop:
// the installer runs "login" after every start.

const ACCOUNT_HOST = "https://beehive.neatocloud.com";
const ROBOT_HOST = "https://nucleo.neatocloud.com";
// The cloud may take the connection and never answer: no call waits longer than this.
const REQUEST_TIME_LIMIT_MS = 15000;
// A robot list or a command's answer is a few kilobytes: a longer reply is refused.
const MAX_REPLY_BYTES = 256 * 1024;
// How much of a refused sign-in's reply goes into the log.
const MAX_LOGGED_CHARS = 500;
// House cleaning: turbo mode, normal navigation.
const HOUSE_CLEANING = { category: 2, mode: 2, modifier: 1 };

// ---- requests

function describe(error) {
  return error && error.cause ? `${error.message}: ${error.cause.message}` : String((error && error.message) || error);
}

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

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return null;
  }
}

// One call with a JSON body (when given): the status, the headers and the reply, parsed when it is JSON.
async function send(ctx, method, url, headers, body) {
  const controller = new AbortController();
  const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
    controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
  );
  try {
    const init = { method, headers: Object.assign({}, headers), signal: controller.signal };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const res = await fetch(url, init);
    const text = await readReply(res);
    return { status: res.status, ok: res.ok, headers: res.headers, text, json: parseJson(text) };
  } finally {
    limit.cancel();
  }
}

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const email = text(settings.email);
  const password = text(settings.password);
  const serial = text(settings.serial).trim();
  let token = "";

  // Neither the password nor the token goes into a log line.
  function hide(value) {
    let s = String(value);
    for (const secret of [password, token]) if (secret) s = s.split(secret).join("***");
    return s.length > MAX_LOGGED_CHARS ? s.slice(0, MAX_LOGGED_CHARS) + "..." : s;
  }

  async function call(method, url, body) {
    const reply = await send(ctx, method, url, { Authorization: "Token token=" + token }, body);
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
    return reply.json;
  }

  // ---- sign-in

  async function login() {
    token = "";
    let reply;
    try {
      reply = await send(ctx, "POST", ACCOUNT_HOST + "/sessions", {}, { email, password, platform: "ios" });
    } catch (e) {
      ctx.log("Login failed: " + hide(describe(e)));
      return;
    }
    const found = reply.json && typeof reply.json === "object" ? reply.json.access_token : undefined;
    if (typeof found !== "string" || found === "") {
      ctx.log("Login failed: " + hide(reply.json !== null ? JSON.stringify(reply.json) : reply.text));
      return;
    }
    token = found;
    ctx.log("Logged in");
  }

  // ---- robots

  async function command(cmd, params) {
    if (!token) {
      ctx.log("Not logged in - run login first");
      return;
    }
    try {
      if (!serial) throw new Error("serial is not set");
      await call("POST", ROBOT_HOST + "/vendors/neato/robots/" + encodeURIComponent(serial) + "/messages", { reqId: "1", cmd, params });
    } catch (e) {
      ctx.log(`${cmd} failed: ` + hide(describe(e)));
    }
  }

  async function discover() {
    if (!token) {
      ctx.log("Not logged in - run login first");
      return;
    }
    try {
      const robots = await call("GET", ACCOUNT_HOST + "/users/me/robots");
      const list = (Array.isArray(robots) ? robots : [])
        .filter((r) => r && typeof r === "object")
        .map((r) => ({ serial: r.serial, name: r.name }));
      ctx.setState("discovery.robots", JSON.stringify(list));
    } catch (e) {
      ctx.log("discoverRobots failed: " + hide(describe(e)));
    }
  }

  ctx.onAction("login", () => login());
  ctx.onAction("startCleaning", () => command("startCleaning", HOUSE_CLEANING));
  ctx.onAction("stopCleaning", () => command("stopCleaning", {}));
  ctx.onAction("sendToBase", () => command("sendToBase", {}));
  ctx.onAction("discoverRobots", () => discover());

  // ---- lifecycle: nothing is polled

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
