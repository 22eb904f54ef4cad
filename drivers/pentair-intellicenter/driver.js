"use strict";
// Pentair IntelliCenter pool controllers: JSON commands and replies, one object per LF line.

const TERMINATOR = "\n";
const LINE_END = Buffer.from(TERMINATOR);
const MESSAGE_ID_PREFIX = "vorn-";

function create(ctx) {
  const settings = ctx.config.settings || {};
  let messageCounter = 0;
  let pending = Buffer.alloc(0);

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
      pending = Buffer.alloc(0);
    },
    onDisconnect() {},
    onData(chunk) {
      pending = Buffer.concat([pending, chunk]);
      let end;
      while ((end = pending.indexOf(LINE_END)) >= 0) {
        const line = pending.toString("utf8", 0, end).trim();
        pending = pending.subarray(end + LINE_END.length);
        if (line) handleLine(line);
      }
    },
  };
}

module.exports = { create };
