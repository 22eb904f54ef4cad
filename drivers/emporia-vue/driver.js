"use strict";
// Emporia Vue energy monitors through the vendor's cloud, the way the Emporia app signs in: an
// AWS Cognito InitiateAuth with the e-mail and password (USER_PASSWORD_AUTH) gives an ID token,
// which calls to the vendor's API carry in the "authtoken" header. The poll reads the last
// minute's usage of the monitor's first channel. The session lives until the stop: the installer
// runs "login" after every start.

const COGNITO = "https://cognito-idp.us-east-2.amazonaws.com/";
// The vendor app's public Cognito client id.
const CLIENT_ID = "0ayn65ijgcaq5ksbeqr7ijfkxi";
const API = "https://api.emporiaenergy.com";
const POLL_MS = 60000;
// A minute's use in kilowatt-hours times this is the mean power in watts.
const KWH_PER_MINUTE_TO_WATTS = 60000;
// The cloud may take the connection and never answer: no call waits longer than this.
const REQUEST_TIME_LIMIT_MS = 15000;
// A usage list is some kilobytes per device: a longer reply is refused rather than held.
const MAX_REPLY_BYTES = 512 * 1024;
// How much of a refused sign-in's reply goes into the log.
const MAX_LOGGED_CHARS = 500;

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
      if (!init.headers["Content-Type"]) init.headers["Content-Type"] = "application/json";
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
  const deviceGid = text(settings.deviceGid).trim();
  let token = "";
  let pollTimer = null;
  let polling = false;

  // Neither the password nor the token goes into a log line.
  function hide(value) {
    let s = String(value);
    for (const secret of [password, token]) if (secret) s = s.split(secret).join("***");
    return s.length > MAX_LOGGED_CHARS ? s.slice(0, MAX_LOGGED_CHARS) + "..." : s;
  }

  // ---- sign-in

  async function login() {
    token = "";
    let reply;
    try {
      reply = await send(
        ctx,
        "POST",
        COGNITO,
        {
          "Content-Type": "application/x-amz-json-1.1",
          "X-Amz-Target": "AWSCognitoIdentityProviderService.InitiateAuth",
        },
        { AuthFlow: "USER_PASSWORD_AUTH", ClientId: CLIENT_ID, AuthParameters: { USERNAME: email, PASSWORD: password } },
      );
    } catch (e) {
      ctx.log("Login failed: " + hide(describe(e)));
      return;
    }
    const result = reply.json && typeof reply.json === "object" ? reply.json.AuthenticationResult : undefined;
    const found = result && typeof result === "object" ? result.IdToken : undefined;
    if (typeof found !== "string" || found === "") {
      ctx.log("Login failed: " + hide(reply.json !== null ? JSON.stringify(reply.json) : reply.text));
      return;
    }
    token = found;
    ctx.log("Logged in");
  }

  // ---- usage

  async function poll() {
    if (!token || !deviceGid || polling) return;
    polling = true;
    try {
      // The query is written as the API reads it, unencoded: the GIDs go in only as digits and commas.
      if (!/^[0-9]+(,[0-9]+)*$/.test(deviceGid)) throw new Error("deviceGid must be the device's number");
      const query =
        "apiMethod=getDeviceListUsages&deviceGids=" + deviceGid + "&instant=" + new Date().toISOString() + "&scale=1MIN&energyUnit=KilowattHours";
      const reply = await send(ctx, "GET", API + "/AppAPI?" + query, { authtoken: token });
      if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
      const usages = reply.json && typeof reply.json === "object" ? reply.json.deviceListUsages : undefined;
      const devices = usages && typeof usages === "object" && Array.isArray(usages.devices) ? usages.devices : [];
      const channels = devices[0] && typeof devices[0] === "object" && Array.isArray(devices[0].channelUsages) ? devices[0].channelUsages : [];
      const usage = channels[0] && typeof channels[0] === "object" ? channels[0].usage : undefined;
      if (typeof usage === "number" && Number.isFinite(usage)) ctx.setState("power.usageWatts", usage * KWH_PER_MINUTE_TO_WATTS);
    } catch (e) {
      ctx.log("Refresh failed: " + hide(describe(e)));
    } finally {
      polling = false;
    }
  }

  ctx.onAction("login", () => login());
  ctx.onAction("refresh", () => poll());

  // ---- lifecycle

  return {
    onConnect() {
      pollTimer = ctx.clock.every(POLL_MS, poll);
    },
    onDisconnect() {
      if (pollTimer) pollTimer.cancel();
      pollTimer = null;
    },
  };
}

module.exports = { create };
