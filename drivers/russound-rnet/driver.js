"use strict";
// Russound whole-house audio over RNET, raw packets only: the user gives the body, the driver adds
// the start byte, byte stuffing, checksum and end byte. Replies are not read.

const START = 0xf0;
const ESCAPE = 0xf1; // the next byte is the inverse of a body byte above 0x7F
const END = 0xf7;

// ---- action parameters: a missing one is refused before anything is sent, with an error that
// names it. Line breaks need no check: the text is read as hex bytes separated by white space, and
// only those bytes go out.

function requiredText(params, key) {
  const value = params[key];
  if (value === undefined || value === null || value === "") throw new Error(`${key} is required`);
  if (typeof value !== "string" && typeof value !== "number") throw new Error(`${key} must be text`);
  return String(value);
}

// ---- framing

function rnetPacket(body) {
  const out = [START];
  let sum = 0;
  for (const byte of body) {
    sum += byte;
    if (byte > 0x7f) out.push(ESCAPE, ~byte & 0xff);
    else out.push(byte);
  }
  out.push(sum % 128, END);
  return Buffer.from(out);
}

// "00 7F f1 zz 3" -> [0x00, 0x7f, 0xf1, 0x03]: items that are not hex bytes are dropped.
function parseHexBytes(text) {
  return text
    .split(/\s+/)
    .filter((item) => /^[0-9A-Fa-f]{1,2}$/.test(item))
    .map((item) => parseInt(item, 16));
}

// ---- lifecycle

function create(ctx) {
  ctx.onAction("sendRawPacket", (params) => {
    const body = parseHexBytes(requiredText(params, "hexBody"));
    if (body.length === 0) {
      ctx.log("sendRawPacket: no valid hex bytes provided");
      return;
    }
    ctx.connection.send(rnetPacket(body));
  });

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
