"use strict";
// Lutron HomeWorks QS / RadioRA 2 / QS Standalone: the telnet Integration Protocol. The processor
// asks for a login and a password; commands end in CR LF, monitoring lines in LF (CR before it).

const TERMINATOR = "\r\n";
const LINE_END = "\n";
const MAX_PENDING = 1024 * 1024; // a device that never sends its line end can't grow us
// Before the login, only the last characters can hold the start of a prompt split across reads.
const PROMPT_TAIL = 64;
const DEFAULT_USERNAME = "lutron";
const DEFAULT_PASSWORD = "quixabermot"; // the processor's published integration login
const DEFAULT_FADE_SECONDS = 1;
// The prompt ("GNET> ", or "QNET> " on HomeWorks QS processors) may sit in front of a monitoring line.
const LEADING_PROMPTS = /^(?:[GQ]NET>\s*)+/;
const OUTPUT_LEVEL = /^~OUTPUT,([^,]+),1,([+-]?\d+(?:\.\d+)?)$/;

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

// The processor takes fade times as minutes:seconds, e.g. 90 s is "1:30".
function fadeText(seconds) {
  const total = Math.max(0, Math.round(seconds));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, "0")}`;
}

function clampLevel(level) {
  return Math.min(100, Math.max(0, level));
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  // The text since the last line end: only each new read is searched, and a line is joined once.
  let buffer = "";
  let overlong = false; // the line being read passed MAX_PENDING: it is dropped up to its end
  let loggedIn = false;
  let sentUsername = false;

  // ---- commands

  function send(command) {
    ctx.connection.send(command + TERMINATOR);
  }

  ctx.onAction("setLevel", (params) => {
    const id = textParam(params, "integrationId");
    const level = clampLevel(numberParam(params, "level"));
    const fade = fadeText(numberParam(params, "fade", DEFAULT_FADE_SECONDS));
    send(`#OUTPUT,${id},1,${level},${fade}`);
  });
  ctx.onAction("pressButton", (params) => {
    const id = textParam(params, "integrationId");
    const component = numberParam(params, "component");
    send(`#DEVICE,${id},${component},3`);
  });

  // ---- login: prompts are matched without regard to case; no prompt is awaited after the password

  function advanceLogin() {
    const lower = buffer.toLowerCase();
    if (!sentUsername && lower.includes("login")) {
      sentUsername = true;
      buffer = "";
      send(settings.username || DEFAULT_USERNAME);
    } else if (sentUsername && lower.includes("password")) {
      buffer = "";
      send(settings.password || DEFAULT_PASSWORD);
      loggedIn = true;
    }
  }

  // ---- monitoring lines

  function handleLine(line) {
    const m = OUTPUT_LEVEL.exec(line.replace(LEADING_PROMPTS, ""));
    if (m) ctx.setState("level", Number(m[2]), m[1]);
  }

  return {
    onConnect() {
      buffer = "";
      overlong = false;
      loggedIn = false;
      sentUsername = false;
    },
    onDisconnect() {},
    onData(chunk) {
      const text = chunk.toString("ascii");
      if (!loggedIn) {
        buffer += text;
        advanceLogin();
        if (!loggedIn && buffer.length > PROMPT_TAIL) buffer = buffer.slice(-PROMPT_TAIL);
        return;
      }
      let start = 0;
      let end;
      while ((end = text.indexOf(LINE_END, start)) >= 0) {
        let line = buffer + text.slice(start, end);
        buffer = "";
        start = end + 1;
        if (overlong) {
          overlong = false;
          continue;
        }
        if (line.endsWith("\r")) line = line.slice(0, -1);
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
