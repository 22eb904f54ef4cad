"use strict";
// Lutron Caséta Smart Bridge PRO: the telnet Integration Protocol. The bridge asks for a user name
// and a password, then shows the "GNET>" prompt; commands and monitoring lines end in CR LF.

const TERMINATOR = "\r\n";
const DEFAULT_USERNAME = "lutron";
const DEFAULT_PASSWORD = "quixabermot"; // the bridge's published integration login
const PROMPT = "GNET>";
const LF = "\n"; // lines are cut at the LF of their CR LF; the trim drops the CR
const MAX_PENDING = 1024 * 1024; // a device that never sends its line end can't grow us
// Before the login, only the last characters can hold the start of a prompt split across reads.
const PROMPT_TAIL = 64;
const LEADING_PROMPTS = /^(?:GNET>\s*)+/; // the prompt may sit in front of a monitoring line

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

function clampLevel(level) {
  return Math.min(100, Math.max(0, Math.round(level)));
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  // The text since the last line end: only each new read is searched, and a line is joined once.
  let buffer = "";
  let overlong = false; // the line being read passed MAX_PENDING: it is dropped up to its end
  let loggedIn = false;
  let sawLoginPrompt = false;
  let sawPasswordPrompt = false;

  // ---- commands

  function send(command) {
    ctx.connection.send(command + TERMINATOR);
  }

  function setOutput(id, level) {
    send(`#OUTPUT,${id},1,${level}`);
  }

  ctx.onAction("lightOn", (params) => setOutput(textParam(params, "id"), 100));
  ctx.onAction("lightOff", (params) => setOutput(textParam(params, "id"), 0));
  ctx.onAction("setLevel", (params) => {
    const id = textParam(params, "id");
    setOutput(id, clampLevel(numberParam(params, "level", 100)));
  });

  // ---- login: one step per block, everything before "login:" is the bridge's banner

  function advanceLogin() {
    const lower = buffer.toLowerCase();
    if (!sawLoginPrompt && lower.includes("login:")) {
      sawLoginPrompt = true;
      buffer = "";
      send(settings.username || DEFAULT_USERNAME);
    } else if (sawLoginPrompt && !sawPasswordPrompt && lower.includes("password:")) {
      sawPasswordPrompt = true;
      buffer = "";
      send(settings.password || DEFAULT_PASSWORD);
    } else if (sawPasswordPrompt && buffer.includes(PROMPT)) {
      loggedIn = true;
      buffer = "";
      ctx.log("Logged in");
      ctx.emitEvent("connected", {});
    }
  }

  // ---- monitoring lines: "~OUTPUT,<id>,1,<level>" come as replies and when a wall switch or remote acts

  function handleLine(line) {
    const fields = line.replace(LEADING_PROMPTS, "").split(",");
    if (fields.length !== 4 || fields[0] !== "~OUTPUT" || fields[2] !== "1") return;
    const id = fields[1];
    const level = Math.round(Number(fields[3])) || 0;
    ctx.setState("light.on", level > 0, id);
    ctx.setState("light.level", level, id);
    ctx.emitEvent("stateChanged", { id, level });
  }

  function onBlock(chunk) {
    const text = chunk.toString("utf8");
    if (!loggedIn) {
      buffer += text;
      advanceLogin();
      if (!loggedIn && buffer.length > PROMPT_TAIL) buffer = buffer.slice(-PROMPT_TAIL);
      return;
    }
    let start = 0;
    let end;
    while ((end = text.indexOf(LF, start)) >= 0) {
      const line = (buffer + text.slice(start, end)).trim();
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
  }

  // ---- lifecycle: the login is per connection

  if (ctx.connection) ctx.connection.on("data", onBlock);

  return {
    onConnect() {
      buffer = "";
      overlong = false;
      loggedIn = false;
      sawLoginPrompt = false;
      sawPasswordPrompt = false;
      ctx.log("Connected, awaiting login prompt");
    },
    onDisconnect() {
      loggedIn = false;
    },
  };
}

module.exports = { create };
