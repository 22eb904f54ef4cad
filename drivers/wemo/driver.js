"use strict";
// Belkin Wemo switches and plugs: SOAP 1.1 calls to the switch's "basicevent" service. The state
// is read once at connect and when asked; the switch offers no cheap way to watch it.

const DEFAULT_PORT = 49153;
const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 64 * 1024;
const BASIC_EVENT = { path: "/upnp/control/basicevent1", type: "urn:Belkin:service:basicevent:1" };

// ---- envelopes

function envelope(service, action, args) {
  const body = args.map(([name, value]) => `<${name}>${value}</${name}>`).join("");
  return (
    '<?xml version="1.0" encoding="utf-8"?>' +
    '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">' +
    `<s:Body><u:${action} xmlns:u="${service.type}">${body}</u:${action}></s:Body></s:Envelope>`
  );
}

// The text of the first element written exactly <tag>...</tag>, or undefined.
function tagText(xml, tag) {
  const start = xml.indexOf(`<${tag}>`);
  if (start < 0) return undefined;
  const from = start + tag.length + 2;
  const end = xml.indexOf(`</${tag}>`, from);
  return end < 0 ? undefined : xml.slice(from, end);
}

// ---- requests

function switchUrl(config) {
  const connection = config.connection || {};
  const host = String(connection.host || "").trim();
  if (!/^[A-Za-z0-9.\-[\]]+$/.test(host)) throw new Error("host is not set or not a host name");
  const port = connection.port === undefined || connection.port === null || connection.port === "" ? DEFAULT_PORT : Number(connection.port);
  if (!Number.isInteger(port) || port < 1 || port > 65535) throw new Error("port must be from 1 to 65535");
  return `http://${host}:${port}`;
}

function failureText(e) {
  return e && e.cause && e.cause.message ? `${e.message} (${e.cause.message})` : (e && e.message) || String(e);
}

async function readCapped(response) {
  if (!response.body) return Buffer.alloc(0);
  const parts = [];
  let size = 0;
  for await (const chunk of response.body) {
    size += chunk.length;
    if (size > MAX_REPLY_BYTES) throw new Error(`reply is over ${MAX_REPLY_BYTES} bytes`);
    parts.push(chunk);
  }
  return Buffer.concat(parts);
}

// ---- lifecycle

function create(ctx) {
  // One SOAP call; the reply's status and text.
  async function call(action, args) {
    const abort = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
    try {
      const response = await fetch(switchUrl(ctx.config) + BASIC_EVENT.path, {
        method: "POST",
        headers: { "Content-Type": 'text/xml; charset="utf-8"', SOAPACTION: `"${BASIC_EVENT.type}#${action}"` },
        body: envelope(BASIC_EVENT, action, args),
        signal: abort.signal,
      });
      return { status: response.status, ok: response.ok, text: (await readCapped(response)).toString("utf8") };
    } finally {
      timer.cancel();
    }
  }

  async function refresh() {
    try {
      const reply = await call("GetBinaryState", []);
      // A single digit; dimmers and makers answer more ("1|..."), which says nothing certain.
      const state = tagText(reply.text, "BinaryState");
      if (state !== undefined && /^[0-9]$/.test(state)) ctx.setState("device.on", state === "1");
    } catch (e) {
      ctx.log("refresh failed: " + failureText(e));
    }
  }

  // The state is set only once the switch has taken the change: a SOAP fault comes with an error
  // status and leaves the state as it was.
  function onSwitch(id, on) {
    ctx.onAction(id, async () => {
      try {
        const reply = await call("SetBinaryState", [["BinaryState", on ? 1 : 0]]);
        if (!reply.ok) throw new Error(`HTTP ${reply.status} - ${reply.text.slice(0, 200)}`);
        ctx.setState("device.on", on);
      } catch (e) {
        ctx.log(id + " failed: " + failureText(e));
      }
    });
  }

  onSwitch("turnOn", true);
  onSwitch("turnOff", false);
  ctx.onAction("refresh", () => refresh());

  return {
    onConnect() {
      refresh();
    },
    onDisconnect() {},
  };
}

module.exports = { create };
