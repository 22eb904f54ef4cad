"use strict";
// Biamp Tesira DSPs: Tesira Text Protocol commands ended by LF; every command is answered in
// order by one "+OK" line or one failure line beginning with "-". Replies carry no request id, so
// each reply is paired with the oldest command still waiting for one.

const TERMINATOR = "\n";
const LF = 0x0a;
const MAX_PENDING = 1024 * 1024; // a device that never sends its line end can't grow us
// "+OK "value":-20.000000" and the like: the token after "value", past quotes, blanks and colons.
const VALUE_IN_REPLY = /value["\s:]*([^\s"}\]]+)/i;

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

function quoteTag(tag) {
  const text = String(tag);
  return /\s/.test(text) ? `"${text}"` : text;
}

function indexOf(params) {
  return numberParam(params, "index", 1);
}

function create(ctx) {
  // The reads since the last line end, kept as they came and joined once, when the line's end arrives.
  let pending = [];
  let pendingBytes = 0;
  let overlong = false; // the line being read passed MAX_PENDING: it is dropped up to its end
  // One entry per command sent and not yet answered: a read's target, or null for a set or
  // toggle, whose own "+OK" must not be taken for a read's answer.
  let awaitingReply = [];

  function send(command, read) {
    if (ctx.connection.send(command + TERMINATOR)) awaitingReply.push(read);
  }

  function handleLine(line) {
    const ok = line.startsWith("+OK");
    // Every failure answer begins with "-": "-ERR ...", "-CANNOT_DELIVER", "-GENERAL FAILURE".
    if (!ok && !line.startsWith("-")) return; // banners, subscription publishes
    const read = awaitingReply.shift();
    if (!ok || !read) return;
    const m = VALUE_IN_REPLY.exec(line);
    const value = m ? m[1] : line;
    ctx.setState("control.value", value, `${read.tag}.${read.attribute}.${read.index}`);
  }

  // The control each action addresses: instance tag, attribute and index.
  function targetOf(params) {
    return { tag: textParam(params, "tag"), attribute: textParam(params, "attribute"), index: indexOf(params) };
  }

  ctx.onAction("setValue", (params) => {
    const target = targetOf(params);
    const value = textParam(params, "value");
    send(`${quoteTag(target.tag)} set ${target.attribute} ${target.index} ${value}`, null);
  });
  ctx.onAction("toggle", (params) => {
    const target = targetOf(params);
    send(`${quoteTag(target.tag)} toggle ${target.attribute} ${target.index}`, null);
  });
  ctx.onAction("getValue", (params) => {
    const read = targetOf(params);
    send(`${quoteTag(read.tag)} get ${read.attribute} ${read.index}`, read);
  });

  return {
    onConnect() {
      pending = [];
      pendingBytes = 0;
      overlong = false;
      awaitingReply = [];
    },
    onDisconnect() {},
    onData(chunk) {
      let start = 0;
      let end;
      while ((end = chunk.indexOf(LF, start)) >= 0) {
        pending.push(chunk.subarray(start, end));
        // Lines are cut as bytes and decoded whole, so a UTF-8 character split across reads survives.
        let line = Buffer.concat(pending).toString("utf8");
        pending = [];
        pendingBytes = 0;
        start = end + 1;
        if (overlong) overlong = false;
        else {
          if (line.endsWith("\r")) line = line.slice(0, -1);
          handleLine(line);
        }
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
