"use strict";
// Vizio SmartCast TVs: the TV's REST API over HTTPS. Pairing is two steps: PUT /pairing/start
// makes the TV show a PIN and gives a pairing token; PUT /pairing/pair with the PIN gives the
// auth token that key presses carry in the AUTH header. The TV serves a self-signed certificate,
// so this driver (and only its requests) accepts it without checking.

const https = require("https");

const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 64 * 1024;
const DEVICE_ID = "vorn-orchestrator";
const KEYS = {
  togglePower: [11, 1],
  volumeUp: [5, 1],
  volumeDown: [5, 0],
  mute: [5, 2],
};

const agent = new https.Agent({ rejectUnauthorized: false });

function baseUrl(config) {
  const connection = config.connection || {};
  const host = String(connection.host || "").trim();
  if (!/^[A-Za-z0-9.\-:[\]]+$/.test(host)) throw new Error("host is not set or not a host name");
  const port = connection.port === undefined || connection.port === null || connection.port === "" ? 7345 : Number(connection.port);
  if (!Number.isInteger(port) || port < 1 || port > 65535) throw new Error("port must be a number from 1 to 65535");
  return `https://${host}:${port}`;
}

// One PUT with a JSON body: resolves with the status and the body text (at most MAX_REPLY_BYTES).
function put(ctx, url, headers, body) {
  return new Promise((resolve, reject) => {
    let settled = false;
    let timer = null;
    const finish = (fn, value) => {
      if (settled) return;
      settled = true;
      if (timer) timer.cancel();
      fn(value);
    };
    const req = https.request(url, { method: "PUT", headers: Object.assign({ "Content-Type": "application/json" }, headers), agent }, (res) => {
      const parts = [];
      let size = 0;
      res.on("data", (chunk) => {
        size += chunk.length;
        if (size > MAX_REPLY_BYTES) {
          res.destroy();
          finish(reject, new Error(`reply is over ${MAX_REPLY_BYTES} bytes`));
          return;
        }
        parts.push(chunk);
      });
      res.on("end", () => finish(resolve, { status: res.statusCode, text: Buffer.concat(parts).toString("utf8") }));
      res.on("error", (e) => finish(reject, e));
    });
    req.on("error", (e) => finish(reject, e));
    timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => {
      req.destroy();
      finish(reject, new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`));
    });
    req.end(JSON.stringify(body));
  });
}

async function putJson(ctx, url, headers, body) {
  const reply = await put(ctx, url, headers, body);
  if (reply.status >= 400) throw new Error(`HTTP ${reply.status}`);
  try {
    return { json: JSON.parse(reply.text), text: reply.text };
  } catch (e) {
    throw new Error("reply is not JSON");
  }
}

function item(reply) {
  return reply && typeof reply === "object" && reply.ITEM && typeof reply.ITEM === "object" ? reply.ITEM : {};
}

// The TV answers every call with STATUS.RESULT; anything but SUCCESS is a refusal.
function refusal(reply) {
  const status = reply && typeof reply === "object" ? reply.STATUS : null;
  if (!status || typeof status !== "object" || status.RESULT === undefined) return null;
  return String(status.RESULT).toUpperCase() === "SUCCESS" ? null : String(status.RESULT).slice(0, 100);
}

function tokenNumber(value) {
  const number = Number(value);
  return value !== undefined && value !== null && String(value).trim() !== "" && Number.isFinite(number) ? number : 0;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  let pairingToken = null; // from the last startPairing of this run
  let authToken = null; // from the last completePairing of this run

  ctx.onAction("startPairing", async () => {
    try {
      const reply = await putJson(ctx, baseUrl(ctx.config) + "/pairing/start", {}, { DEVICE_NAME: "Vorn", DEVICE_ID });
      const token = item(reply.json).PAIRING_REQ_TOKEN;
      if (token === undefined || token === null) throw new Error("the TV did not start pairing: " + (refusal(reply.json) || "no pairing token"));
      pairingToken = token;
      ctx.log("Pairing started - PIN should now be on screen.");
      ctx.emitEvent("pairingStarted");
    } catch (e) {
      ctx.log("startPairing failed: " + ((e && e.message) || String(e)));
    }
  });

  ctx.onAction("completePairing", async (params) => {
    try {
      const pin = params.pin === undefined || params.pin === null ? "" : String(params.pin).trim();
      if (pin === "") throw new Error("pin is empty");
      const given = settings.pairingToken;
      const token = given !== undefined && given !== null && String(given).trim() !== "" ? tokenNumber(given) : tokenNumber(pairingToken);
      const reply = await putJson(ctx, baseUrl(ctx.config) + "/pairing/pair", {}, {
        DEVICE_ID,
        CHALLENGE_TYPE: 1,
        RESPONSE_VALUE: pin,
        PAIRING_REQ_TOKEN: token,
      });
      const auth = item(reply.json).AUTH_TOKEN;
      if (typeof auth === "string" && auth !== "") {
        authToken = auth;
        // The user copies it from the state into the authToken setting; it never goes to the log.
        ctx.setState("pairing.authToken", auth);
        ctx.log("Paired. Copy the state pairing.authToken into the authToken setting.");
      } else {
        ctx.log("Pairing not confirmed: " + reply.text.slice(0, 300));
      }
    } catch (e) {
      ctx.log("completePairing failed: " + ((e && e.message) || String(e)));
    }
  });

  for (const [id, [codeset, code]] of Object.entries(KEYS)) {
    ctx.onAction(id, async () => {
      try {
        const headers = {};
        const token = settings.authToken !== undefined && settings.authToken !== null && settings.authToken !== "" ? settings.authToken : authToken;
        if (token) headers.AUTH = String(token);
        const reply = await putJson(ctx, baseUrl(ctx.config) + "/key_command/", headers, {
          KEYLIST: [{ CODESET: codeset, CODE: code, ACTION: "KEYPRESS" }],
        });
        const refused = refusal(reply.json);
        if (refused) throw new Error("the TV answered " + refused);
      } catch (e) {
        ctx.log("Key press failed: " + ((e && e.message) || String(e)));
      }
    });
  }

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
