"use strict";
// Middle Atlantic Premium+ PDUs over SNMPv2c: one GetRequest or SetRequest datagram per action on
// the vendor MIB's outlet switching objects, BER-encoded by hand (a message holds one varbind).

const dgram = require("dgram");
const crypto = require("crypto");

const DEFAULT_PORT = 161;
const REPLY_WAIT_MS = 5000;
const ENTERPRISE = "1.3.6.1.4.1.13742.6";
const SWITCHING_OPERATION = ".4.1.2.1.2.";
const SWITCHING_STATE = ".4.1.2.1.3.";
const OPERATION = { off: 0, on: 1, cycle: 2 };

const TAG = { integer: 0x02, octetString: 0x04, null: 0x05, oid: 0x06, sequence: 0x30, getRequest: 0xa0, setRequest: 0xa3 };
const SNMP_V2C = 1;

// ---- BER encoding

function encodeLength(length) {
  if (length < 128) return Buffer.from([length]);
  const bytes = [];
  for (let n = length; n > 0; n = Math.floor(n / 256)) bytes.unshift(n & 0xff);
  return Buffer.from([0x80 | bytes.length, ...bytes]);
}

function tlv(tag, content) {
  return Buffer.concat([Buffer.from([tag]), encodeLength(content.length), content]);
}

// Minimal big-endian two's complement of a non-negative integer: a leading zero keeps the top bit clear.
function encodeInteger(value) {
  const bytes = [];
  for (let n = value; n > 0; n = Math.floor(n / 256)) bytes.unshift(n % 256);
  if (bytes.length === 0 || bytes[0] & 0x80) bytes.unshift(0);
  return tlv(TAG.integer, Buffer.from(bytes));
}

function encodeOid(text) {
  const arcs = text.split(".").map(Number);
  const bytes = [40 * arcs[0] + arcs[1]];
  for (const arc of arcs.slice(2)) {
    const groups = [arc % 128];
    for (let n = Math.floor(arc / 128); n > 0; n = Math.floor(n / 128)) groups.unshift((n % 128) | 0x80);
    bytes.push(...groups);
  }
  return tlv(TAG.oid, Buffer.from(bytes));
}

function snmpMessage(community, pduTag, requestId, oid, value) {
  const varbind = tlv(TAG.sequence, Buffer.concat([encodeOid(oid), value]));
  const pdu = tlv(pduTag, Buffer.concat([encodeInteger(requestId), encodeInteger(0), encodeInteger(0), tlv(TAG.sequence, varbind)]));
  return tlv(TAG.sequence, Buffer.concat([encodeInteger(SNMP_V2C), tlv(TAG.octetString, Buffer.from(community, "utf8")), pdu]));
}

// ---- BER decoding: one element at `offset`, its content within the buffer or an error.

function readElement(buffer, offset) {
  if (offset + 2 > buffer.length) throw new Error("message ends inside an element");
  const tag = buffer[offset];
  let length = buffer[offset + 1];
  let start = offset + 2;
  if (length & 0x80) {
    const count = length & 0x7f;
    if (count === 0 || count > 4 || start + count > buffer.length) throw new Error("bad length");
    length = 0;
    for (let i = 0; i < count; i++) length = length * 256 + buffer[start + i];
    start += count;
  }
  if (start + length > buffer.length) throw new Error("element longer than the message");
  return { tag, content: buffer.subarray(start, start + length), end: start + length };
}

function expectElement(buffer, offset, tag, what) {
  const element = readElement(buffer, offset);
  if (element.tag !== tag) throw new Error(`expected ${what}`);
  return element;
}

function unsignedOf(bytes) {
  let value = 0;
  for (const byte of bytes) value = value * 256 + byte;
  return value;
}

// message, version, community, PDU, request id, error status, error index, varbind list, first varbind, OID, value
function parseResponse(message) {
  const outer = expectElement(message, 0, TAG.sequence, "a message").content;
  const version = expectElement(outer, 0, TAG.integer, "the version");
  const community = expectElement(outer, version.end, TAG.octetString, "the community");
  const pdu = readElement(outer, community.end).content;
  const requestId = expectElement(pdu, 0, TAG.integer, "the request id");
  const errorStatus = expectElement(pdu, requestId.end, TAG.integer, "the error status");
  const errorIndex = expectElement(pdu, errorStatus.end, TAG.integer, "the error index");
  const varbinds = expectElement(pdu, errorIndex.end, TAG.sequence, "the varbind list").content;
  const varbind = expectElement(varbinds, 0, TAG.sequence, "a varbind").content;
  const oid = expectElement(varbind, 0, TAG.oid, "an object identifier");
  const value = readElement(varbind, oid.end);
  return {
    requestId: unsignedOf(requestId.content),
    errorStatus: unsignedOf(errorStatus.content),
    value: value.tag === TAG.integer ? unsignedOf(value.content) : Buffer.from(value.content),
  };
}

function outletParam(params) {
  const value = params.outlet;
  if (value === undefined || value === null || value === "") throw new Error("outlet is required");
  const number = Number(value);
  if (!Number.isInteger(number) || number < 1) throw new Error("outlet must be a whole number from 1");
  return number;
}

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const pending = new Map(); // request id -> { outlet, query, timer }
  let socket = null;

  // a PDU id that is not a whole number would change the object identifier's shape
  const pduId = () => {
    const id = settings.pduId === "" || settings.pduId === null ? NaN : Number(settings.pduId);
    return Number.isInteger(id) && id >= 0 ? id : 1;
  };
  const community = (key, fallback) => (settings[key] ? String(settings[key]) : fallback);

  function forget(requestId) {
    const entry = pending.get(requestId);
    if (!entry) return;
    entry.timer.cancel();
    pending.delete(requestId);
  }

  function request(outlet, query, message, requestId) {
    if (!socket || !connection.host) return; // nowhere to send yet
    // a lost reply is given up after a while, without a message
    pending.set(requestId, { outlet, query, timer: ctx.clock.after(REPLY_WAIT_MS, () => pending.delete(requestId)) });
    socket.send(message, Number(connection.port) || DEFAULT_PORT, connection.host, (err) => {
      if (!err) return;
      forget(requestId);
      ctx.log("SNMP send failed: " + err.message);
    });
  }

  function switchOutlet(params, operation) {
    const outlet = outletParam(params);
    const requestId = crypto.randomInt(1, 0x7fffffff);
    const oid = ENTERPRISE + SWITCHING_OPERATION + pduId() + "." + outlet;
    request(outlet, false, snmpMessage(community("writeCommunity", "private"), TAG.setRequest, requestId, oid, encodeInteger(operation)), requestId);
  }

  function handleReply(message) {
    let reply;
    try {
      reply = parseResponse(message);
    } catch (e) {
      ctx.log("Failed to parse SNMP response: " + e.message);
      return;
    }
    const entry = pending.get(reply.requestId);
    if (!entry) return; // late, or not ours
    forget(reply.requestId);
    if (reply.errorStatus !== 0) {
      ctx.log(`SNMP error status ${reply.errorStatus} for outlet ${entry.outlet}`);
      return;
    }
    if (entry.query && typeof reply.value === "number") ctx.setState("outlet.state", reply.value, String(entry.outlet));
  }

  ctx.onAction("outletOn", (params) => switchOutlet(params, OPERATION.on));
  ctx.onAction("outletOff", (params) => switchOutlet(params, OPERATION.off));
  ctx.onAction("outletCycle", (params) => switchOutlet(params, OPERATION.cycle));
  ctx.onAction("queryOutlet", (params) => {
    const outlet = outletParam(params);
    const requestId = crypto.randomInt(1, 0x7fffffff);
    const oid = ENTERPRISE + SWITCHING_STATE + pduId() + "." + outlet;
    request(outlet, true, snmpMessage(community("readCommunity", "public"), TAG.getRequest, requestId, oid, tlv(TAG.null, Buffer.alloc(0))), requestId);
  });

  return {
    onConnect() {
      socket = dgram.createSocket("udp4");
      socket.on("message", handleReply);
      socket.on("error", (err) => ctx.log("socket error: " + err.message));
      socket.bind(0);
    },
    onDisconnect() {
      for (const id of [...pending.keys()]) forget(id);
      if (socket) socket.close();
      socket = null;
    },
  };
}

module.exports = { create };
