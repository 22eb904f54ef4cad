"use strict";
// Honeywell/Ademco Vista panels through an Envisalink's TPI (port 4025): a plain password login,
// then "^"-framed commands out and "%"/"^"-framed reports in, one per CR LF line.

const LINE_END = "\r\n";
const LF = "\n"; // lines are cut at the LF of their CR LF, and the CR dropped
const MAX_PENDING = 1024 * 1024; // a device that never sends its line end can't grow us
const KEEP_ALIVE_MS = 10000;
const FACTORY_PASSWORD = "qzpx"; // the Envisalink's documented factory TPI password

const CMD_KEEP_ALIVE = "00";
const CMD_KEYPRESS = "03"; // one keypad key on a partition

const REPORT_CONTACT_ID = "%03";
const REPLY_INVALID_COMMAND = "^0C";

// Contact ID event codes that report an arming (qualifier 3) or a disarming (qualifier 1).
const ARM_DISARM_CODES = new Set([401, 403, 407, 408, 409, 441, 442]);
const QUALIFIER_NEW = 1;
const QUALIFIER_RESTORE = 3;

const EVENT_LABELS = {
  110: "Fire Alarm",
  111: "Smoke Alarm",
  120: "Panic Alarm",
  130: "Burglary in Progress",
  137: "Tamper Alarm",
  151: "Gas Detected",
  154: "Water Leak",
  162: "Carbon Monoxide Detected",
  301: "AC Power Trouble",
  302: "Low Battery",
  401: "Armed Away",
  403: "Scheduled Arming",
  406: "Cancel by User",
  407: "Remote Arm/Disarm",
  408: "Quick Armed Away",
  409: "Armed Away (Keyswitch)",
  441: "Armed Stay",
  442: "Armed Stay (Keyswitch)",
  422: "Access Granted",
  421: "Access Denied",
};

// Keys that finish an arming or disarming after the access code.
const KEY_DISARM = "1";
const KEY_ARM_AWAY = "2";
const KEY_ARM_STAY = "3";
const KEY_ARM_INSTANT = "4";

// ---- action parameters: a missing one, one that is not a number where a number is needed, or a
// line break (which would end the command early and start another) is refused before anything is
// sent, with an error that names the parameter.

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

function numberParam(params, key, fallback) {
  const value = params[key];
  if (isAbsent(value)) {
    if (fallback === undefined) throw new Error(`${key} is required`);
    return fallback;
  }
  const number = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error(`${key} must be a number`);
  return number;
}

// ---- framing

function frame(command, data) {
  return "^" + command + "," + data + "$" + LINE_END;
}

function partitionOf(params) {
  return numberParam(params, "partition", 1);
}

function withoutCr(line) {
  return line.endsWith("\r") ? line.slice(0, -1) : line;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  // The text since the last line end: only each new read is searched, and a line is joined once.
  let buffer = "";
  let overlong = false; // the line being read passed MAX_PENDING: it is dropped up to its end
  let loggedIn = false;
  let keepAlive = null;

  function send(command, data) {
    ctx.connection.send(frame(command, data));
  }

  function accessCode(params) {
    return textParam(params, "code", settings.accessCode ? String(settings.accessCode) : "");
  }

  function stopKeepAlive() {
    if (keepAlive) keepAlive.cancel();
    keepAlive = null;
  }

  // ---- commands

  // One keypress frame per key, in order. Line breaks are not keypad keys and would end the frame.
  function pressKeys(partition, keys) {
    for (const key of String(keys)) {
      if (key !== "\r" && key !== "\n") send(CMD_KEYPRESS, `${partition},${key}`);
    }
  }

  // The partition and the keys are both checked before the first key goes out.
  function pressWithCode(params, finalKey) {
    const partition = partitionOf(params);
    pressKeys(partition, accessCode(params) + finalKey);
  }

  ctx.onAction("armAway", (params) => pressWithCode(params, KEY_ARM_AWAY));
  ctx.onAction("armStay", (params) => pressWithCode(params, KEY_ARM_STAY));
  ctx.onAction("armInstant", (params) => pressWithCode(params, KEY_ARM_INSTANT));
  ctx.onAction("disarm", (params) => pressWithCode(params, KEY_DISARM));
  ctx.onAction("sendKeys", (params) => {
    const partition = partitionOf(params);
    pressKeys(partition, textParam(params, "keys"));
  });

  // ---- parsing

  function loginCompleted() {
    loggedIn = true;
    ctx.log("Logged in");
    keepAlive = ctx.clock.every(KEEP_ALIVE_MS, () => send(CMD_KEEP_ALIVE, ""));
    ctx.emitEvent("connected", {});
  }

  function handleLoginLine(line) {
    if (line === "Login:") {
      // The password goes bare, without the command framing.
      ctx.connection.send(String(settings.password || FACTORY_PASSWORD) + LINE_END);
    } else if (line === "OK") {
      loginCompleted();
    } else if (line === "FAILED" || line === "Timed Out!") {
      ctx.log("TPI login failed: " + line);
      ctx.emitEvent("loginFailed", {});
    }
  }

  // Contact ID: qualifier (1 digit), event code (3), partition (2), zone or user number (3).
  function handleContactId(data) {
    const match = /^(\d)(\d{3})(\d{2})(\d{3})/.exec(data);
    if (!match) return;
    const [qualifier, code, partition, zoneOrUser] = match.slice(1).map(Number);
    if (ARM_DISARM_CODES.has(code)) {
      const status = qualifier === QUALIFIER_NEW ? "disarmed" : qualifier === QUALIFIER_RESTORE ? "armed" : null;
      if (!status) return;
      ctx.setState("partition.status", status, String(partition));
      ctx.emitEvent("partitionChange", { partition, status });
    } else if (qualifier === QUALIFIER_NEW) {
      ctx.setState("zone.open", true, String(zoneOrUser));
      ctx.emitEvent("alarm", { partition });
      const label = EVENT_LABELS[code] || "CID " + code;
      ctx.log(`Alarm event: ${label} (partition ${partition}, zone/user ${zoneOrUser})`);
    } else if (qualifier === QUALIFIER_RESTORE) {
      ctx.setState("zone.open", false, String(zoneOrUser));
      ctx.emitEvent("zoneChange", { zone: zoneOrUser, open: false });
    }
  }

  function handleReport(line) {
    if (!(line.startsWith("%") || line.startsWith("^")) || !line.endsWith("$")) return;
    const fields = line.slice(1, -1).split(",");
    const code = line.charAt(0) + fields[0];
    const data = fields.slice(1).join(",");
    if (code === REPORT_CONTACT_ID) handleContactId(data);
    else if (code === REPLY_INVALID_COMMAND) ctx.log("Envisalink reported an invalid command");
  }

  // ---- lifecycle

  return {
    onConnect() {
      buffer = "";
      overlong = false;
      loggedIn = false;
      stopKeepAlive();
      ctx.log("Transport connected, waiting for Login: prompt");
    },
    onDisconnect() {
      stopKeepAlive();
      loggedIn = false;
      ctx.emitEvent("disconnected", {});
    },
    onData(chunk) {
      const text = chunk.toString("utf8");
      let start = 0;
      let end;
      while ((end = text.indexOf(LF, start)) >= 0) {
        const line = withoutCr(buffer + text.slice(start, end));
        buffer = "";
        start = end + 1;
        if (overlong) {
          overlong = false;
          continue;
        }
        if (line === "") continue;
        if (loggedIn) handleReport(line);
        else handleLoginLine(line);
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
