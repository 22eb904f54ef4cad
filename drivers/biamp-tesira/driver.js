"use strict";
// Biamp Tesira DSPs: Tesira Text Protocol commands ended by LF; every command is answered in
// order by one "+OK" line or one failure line beginning with "-". Replies carry no request id, so
// each reply is paired with the oldest command still waiting for one.

const TERMINATOR = "\n";
const LF = 0x0a;
// "+OK "value":-20.000000" and the like: the token after "value", past quotes, blanks and colons.
const VALUE_IN_REPLY = /value["\s:]*([^\s"}\]]+)/i;

function quoteTag(tag) {
  const text = String(tag);
  return /\s/.test(text) ? `"${text}"` : text;
}

function indexOf(params) {
  return params.index === undefined || params.index === null || params.index === "" ? 1 : params.index;
}

function create(ctx) {
  let received = Buffer.alloc(0);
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

  ctx.onAction("setValue", (params) => {
    send(`${quoteTag(params.tag)} set ${params.attribute} ${indexOf(params)} ${params.value}`, null);
  });
  ctx.onAction("toggle", (params) => {
    send(`${quoteTag(params.tag)} toggle ${params.attribute} ${indexOf(params)}`, null);
  });
  ctx.onAction("getValue", (params) => {
    const read = { tag: String(params.tag), attribute: params.attribute, index: indexOf(params) };
    send(`${quoteTag(read.tag)} get ${read.attribute} ${read.index}`, read);
  });

  return {
    onConnect() {
      received = Buffer.alloc(0);
      awaitingReply = [];
    },
    onDisconnect() {},
    onData(chunk) {
      // Lines are cut as bytes and decoded whole, so a UTF-8 character split across reads survives.
      received = Buffer.concat([received, chunk]);
      let end;
      while ((end = received.indexOf(LF)) >= 0) {
        let line = received.slice(0, end).toString("utf8");
        received = received.slice(end + 1);
        if (line.endsWith("\r")) line = line.slice(0, -1);
        handleLine(line);
      }
    },
  };
}

module.exports = { create };
