"use strict";
// Kramer matrix switchers: Protocol 3000, "#" and a command ended by CR; replies such as
// "~01@ROUTE 1,2,3 OK" end with CR LF and are only logged.

const TERMINATOR = "\r";
// The switcher echoes the login's parameters, password included: never log them.
const LOGIN_REPLY = /(@LOGIN\s+[^,\s]*,).*?(\s+(?:OK|ERR\b.*))?$/i;

function create(ctx) {
  const settings = ctx.config.settings || {};
  let buffer = "";

  function send(command) {
    ctx.connection.send("#" + command + TERMINATOR);
  }

  function handleLine(line) {
    if (line === "") return;
    ctx.log("Reply: " + line.replace(LOGIN_REPLY, "$1(hidden)$2"));
  }

  ctx.onAction("route", (params) => {
    const layer = params.layer === undefined || params.layer === null || params.layer === "" ? 1 : params.layer;
    send(`ROUTE ${layer},${params.output},${params.input}`);
  });
  ctx.onAction("sendRaw", (params) => send(String(params.command === undefined ? "" : params.command)));

  return {
    onConnect() {
      buffer = "";
      const level = settings.loginLevel;
      if (level !== undefined && level !== null && String(level) !== "") {
        const password = settings.password === undefined || settings.password === null ? "" : settings.password;
        send(`LOGIN ${level},${password}`);
      }
    },
    onDisconnect() {},
    onData(chunk) {
      buffer += chunk.toString("ascii");
      let end;
      while ((end = buffer.indexOf(TERMINATOR)) >= 0) {
        let line = buffer.slice(0, end);
        buffer = buffer.slice(end + 1);
        if (line.startsWith("\n")) line = line.slice(1);
        handleLine(line);
      }
    },
  };
}

module.exports = { create };
