"use strict";
// Pentair IntelliCenter pool controllers: JSON commands and replies, one object per LF line.

const TERMINATOR = "\n";
const LF = 0x0a;
const MAX_PENDING = 1024 * 1024; // a device that never sends its line end can't grow us
const MESSAGE_ID_PREFIX = "vorn-";

function create(ctx) {
  const settings = ctx.config.settings || {};
  let messageCounter = 0;
  // The reads since the last line end, kept as they came and joined once, when the line's end arrives.
  let pending = [];
  let pendingBytes = 0;
  let overlong = false; // the line being read passed MAX_PENDING: it is dropped up to its end

  // ---- commands

  function send(command, body) {
    messageCounter += 1;
    const message = Object.assign({ command, messageID: MESSAGE_ID_PREFIX + messageCounter }, body);
    ctx.connection.send(JSON.stringify(message) + TERMINATOR);
  }

  function setCircuit(status) {
    send("SetParamList", { objectList: [{ objnam: settings.circuitId, params: { STATUS: status } }] });
  }

  // ---- replies

  function handleReply(reply) {
    if (reply.command !== "SendParamList" || !Array.isArray(reply.objectList)) return;
    const circuits = [];
    for (const object of reply.objectList) {
      const params = object && object.params;
      if (params && params.OBJTYP === "CIRCUIT") circuits.push({ id: object.objnam, name: params.SNAME });
    }
    if (circuits.length > 0) ctx.setState("discovery.circuits", JSON.stringify(circuits));
  }

  function handleLine(line) {
    let reply;
    try {
      reply = JSON.parse(line);
    } catch (e) {
      return;
    }
    if (reply && typeof reply === "object") handleReply(reply);
  }

  // ---- actions

  ctx.onAction("turnOn", () => setCircuit("ON"));
  ctx.onAction("turnOff", () => setCircuit("OFF"));
  ctx.onAction("discoverCircuits", () =>
    send("GetParamList", {
      condition: "OBJTYP=CIRCUIT",
      objectList: [{ objnam: "ALL", keys: ["OBJTYP", "SNAME"] }],
    })
  );

  // ---- lifecycle

  return {
    onConnect() {
      pending = [];
      pendingBytes = 0;
      overlong = false;
    },
    onDisconnect() {},
    onData(chunk) {
      let start = 0;
      let end;
      while ((end = chunk.indexOf(LF, start)) >= 0) {
        pending.push(chunk.subarray(start, end));
        const line = Buffer.concat(pending).toString("utf8").trim();
        pending = [];
        pendingBytes = 0;
        start = end + 1;
        if (overlong) overlong = false;
        else if (line) handleLine(line);
      }
      if (start < chunk.length) {
        pending.push(chunk.subarray(start));
        pendingBytes += chunk.length - start;
      }
      if (pendingBytes > MAX_PENDING) {
        if (!overlong) ctx.log(`Dropped a line longer than ${MAX_PENDING} bytes`);
        pending = [];
        pendingBytes = 0;
        overlong = true;
      }
    },
  };
}

module.exports = { create };
