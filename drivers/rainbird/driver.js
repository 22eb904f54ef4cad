"use strict";
// Rain Bird controllers with the LNK Wi-Fi module. Each command is a Rain Bird SIP message in hex,
// wrapped in a JSON-RPC "tunnelSip" request that travels encrypted: AES-256-CBC under the SHA-256
// of the controller password, POSTed to /stick as
//   SHA-256 of the request text (32 bytes) | IV (16 bytes) | ciphertext.
// The reply has the same layout and decrypts to the JSON-RPC answer.

const crypto = require("crypto");

const REQUEST_TIMEOUT_MS = 20000; // the module is slow: a few seconds per answer is usual
const MAX_REPLY_BYTES = 64 * 1024;
const BLOCK = 16;
const HASH_BYTES = 32;
const IV_BYTES = 16;
// A module's negative answer: "00", then the refused command's code and a reason code.
const NAK = "00";

// ---- framing

function zeroPadded(bytes) {
  const rest = bytes.length % BLOCK;
  return rest === 0 ? bytes : Buffer.concat([bytes, Buffer.alloc(BLOCK - rest)]);
}

function encrypt(key, text) {
  const plain = Buffer.from(text, "utf8");
  const iv = crypto.randomBytes(IV_BYTES);
  const cipher = crypto.createCipheriv("aes-256-cbc", key, iv);
  cipher.setAutoPadding(false);
  const encrypted = Buffer.concat([cipher.update(zeroPadded(plain)), cipher.final()]);
  return Buffer.concat([crypto.createHash("sha256").update(plain).digest(), iv, encrypted]);
}

function decrypt(key, body) {
  if (body.length < HASH_BYTES + IV_BYTES || (body.length - HASH_BYTES - IV_BYTES) % BLOCK !== 0) {
    throw new Error(`reply of ${body.length} bytes is not an encrypted answer`);
  }
  const iv = body.subarray(HASH_BYTES, HASH_BYTES + IV_BYTES);
  const decipher = crypto.createDecipheriv("aes-256-cbc", key, iv);
  decipher.setAutoPadding(false);
  const plain = Buffer.concat([decipher.update(body.subarray(HASH_BYTES + IV_BYTES)), decipher.final()]);
  let end = plain.length;
  while (end > 0 && plain[end - 1] <= 0x20) end--; // the zero padding, and any white space before it
  return plain.subarray(0, end).toString("utf8");
}

// ---- commands

function twoHexDigits(value) {
  return (value < 16 ? "0" : "") + value.toString(16);
}

function integerParam(params, key, min, max, fallback) {
  const value = params[key];
  if (value === undefined || value === null || value === "") {
    if (fallback === undefined) throw new Error(`${key} is required`);
    return fallback;
  }
  const number = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isInteger(number) || number < min || number > max) throw new Error(`${key} must be a whole number from ${min} to ${max}`);
  return number;
}

// The number in hex digits 4 to 11 of an answer, or undefined when it is shorter.
function zoneBits(answer) {
  if (answer.length < 12 || !/^[0-9a-fA-F]{8}$/.test(answer.slice(4, 12))) return undefined;
  return parseInt(answer.slice(4, 12), 16);
}

// ---- requests

function stickUrl(config) {
  const host = String((config.connection && config.connection.host) || "").trim();
  if (!/^[A-Za-z0-9.\-:[\]]+$/.test(host)) throw new Error("host is not set or not a host name");
  return "http://" + host + "/stick";
}

function failureText(e) {
  return e && e.cause && e.cause.message ? `${e.message} (${e.cause.message})` : (e && e.message) || String(e);
}

async function readCapped(response) {
  if (!response.body) return Buffer.alloc(0);
  const parts = [];
  let size = 0;
  for await (const chunk of response.body) {
    size += chunk.length;
    if (size > MAX_REPLY_BYTES) throw new Error(`reply is over ${MAX_REPLY_BYTES} bytes`);
    parts.push(chunk);
  }
  return Buffer.concat(parts);
}

// ---- lifecycle

function create(ctx) {
  const key = crypto.createHash("sha256").update(String((ctx.config.settings && ctx.config.settings.password) || ""), "utf8").digest();

  // Sends one SIP message; the answer's hex data.
  async function tunnel(data) {
    const request = JSON.stringify({
      id: Date.now() / 1000,
      jsonrpc: "2.0",
      method: "tunnelSip",
      params: { data, length: data.length / 2 },
    });
    const abort = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
    let body;
    try {
      const response = await fetch(stickUrl(ctx.config), {
        method: "POST",
        headers: { "Content-Type": "application/octet-stream" },
        body: encrypt(key, request),
        signal: abort.signal,
      });
      body = await readCapped(response);
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
    } finally {
      timer.cancel();
    }
    const answer = JSON.parse(decrypt(key, body));
    if (answer && answer.error) throw new Error("controller answered error " + JSON.stringify(answer.error));
    const hex = answer && answer.result && answer.result.data;
    if (typeof hex !== "string") throw new Error("answer holds no result.data");
    if (hex.startsWith(NAK)) throw new Error(`controller refused the command (answer ${hex})`);
    return hex;
  }

  function onCommand(id, dataOf) {
    ctx.onAction(id, async (params) => {
      try {
        await tunnel(dataOf(params));
      } catch (e) {
        ctx.log(id + " failed: " + failureText(e));
      }
    });
  }

  onCommand("startZone", (params) => {
    const zone = integerParam(params, "zone", 1, 255);
    const minutes = integerParam(params, "minutes", 1, 255, 10);
    return "390000" + twoHexDigits(zone) + twoHexDigits(minutes);
  });
  onCommand("stopAll", () => "40");
  ctx.onAction("refresh", async () => {
    try {
      const available = zoneBits(await tunnel("0300"));
      if (available !== undefined) ctx.setState("availableZones", available);
      const active = zoneBits(await tunnel("3F00"));
      if (active !== undefined) ctx.setState("activeZones", active);
    } catch (e) {
      ctx.log("refresh failed: " + failureText(e));
    }
  });

  // Read only when asked: the module handles one connection at a time and the Rain Bird app
  // needs it too.
  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
