"use strict";
// Global Caché iTach and GC-100: ASCII commands ended by CR on port 4998, replies ended by CR.

const TERMINATOR = "\r";
const MAX_PENDING = 1024 * 1024; // a device that never sends its line end can't grow us
const MAX_IR_ID = 65535; // the largest id the units accept in "sendir"

// ---- action parameters: a missing one, or one holding a line break (which would end the command
// early and start another), is refused before anything is sent, with an error that names it.

function isAbsent(value) {
  return value === undefined || value === null || value === "";
}

function textParam(params, key, fallback) {
  const value = params[key];
  if (isAbsent(value)) {
    if (fallback === undefined) throw new Error(`${key} is required`);
    return fallback;
  }
  if (typeof value !== "string" && typeof value !== "number") throw new Error(`${key} must be text`);
  const text = String(value);
  if (/[\r\n]/.test(text)) throw new Error(`${key} must not contain a line break`);
  return text;
}

function numberSetting(settings, key) {
  const raw = settings ? settings[key] : undefined;
  return raw === undefined || raw === null || raw === "" ? 1 : raw;
}

function create(ctx) {
  const address = `${numberSetting(ctx.config.settings, "module")}:${numberSetting(ctx.config.settings, "connector")}`;
  // The text since the last line end: only each new read is searched, and a line is joined once.
  let buffer = "";
  let overlong = false; // the line being read passed MAX_PENDING: it is dropped up to its end
  let lastIrId = 0; // per instance, kept across reconnects

  function send(command) {
    ctx.connection.send(command + TERMINATOR);
  }

  function nextIrId() {
    lastIrId = lastIrId >= MAX_IR_ID ? 1 : lastIrId + 1;
    return lastIrId;
  }

  function handleLine(line) {
    if (line.startsWith("state,")) {
      const fields = line.split(",");
      ctx.setState("connector.state", (fields[2] || "").trim() === "1");
    } else if (line.startsWith("device,")) {
      ctx.log("Device: " + line);
    } else if (line.startsWith("ERR")) {
      ctx.log("Global Caché error: " + line);
    }
  }

  ctx.onAction("sendIr", (params) => {
    const irCode = textParam(params, "irCode"); // checked before it takes an IR id
    send(`sendir,${address},${nextIrId()},${irCode}`);
  });
  ctx.onAction("setStateOn", () => send(`setstate,${address},1`));
  ctx.onAction("setStateOff", () => send(`setstate,${address},0`));
  ctx.onAction("discoverDevices", () => send("getdevices"));

  return {
    onConnect() {
      buffer = "";
      overlong = false;
    },
    onDisconnect() {},
    onData(chunk) {
      const text = chunk.toString("ascii");
      let start = 0;
      let end;
      while ((end = text.indexOf(TERMINATOR, start)) >= 0) {
        const line = (buffer + text.slice(start, end)).trim(); // some firmware ends replies with CR LF
        buffer = "";
        start = end + 1;
        if (overlong) {
          overlong = false;
          continue;
        }
        handleLine(line);
      }
      buffer += text.slice(start);
      if (buffer.length > MAX_PENDING) {
        if (!overlong) ctx.log(`Dropped a line longer than ${MAX_PENDING} characters`);
        buffer = "";
        overlong = true;
      }
    },
  };
}

module.exports = { create };
