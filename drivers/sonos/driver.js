"use strict";
// Sonos speakers over UPnP: SOAP 1.1 calls to the speaker's AVTransport (play, pause, tracks) and
// RenderingControl (volume, mute) services on port 1400, and a status poll of the three values
// the dashboards show.

const DEFAULT_PORT = 1400;
const DEFAULT_POLL_MS = 5000;
const MIN_POLL_MS = 1000; // a shorter poll only keeps the speaker busy answering
const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 64 * 1024;
const DEFAULT_VOLUME = 30;
const AV_TRANSPORT = { path: "/MediaRenderer/AVTransport/Control", type: "urn:schemas-upnp-org:service:AVTransport:1" };
const RENDERING = { path: "/MediaRenderer/RenderingControl/Control", type: "urn:schemas-upnp-org:service:RenderingControl:1" };

// ---- envelopes

function escapeXml(text) {
  return String(text).replace(/[<>&'"]/g, (c) => ({ "<": "&lt;", ">": "&gt;", "&": "&amp;", "'": "&apos;", '"': "&quot;" })[c]);
}

function unescapeXml(text) {
  return text.replace(/&(lt|gt|amp|apos|quot);/g, (_, name) => ({ lt: "<", gt: ">", amp: "&", apos: "'", quot: '"' })[name]);
}

function envelope(service, action, args) {
  const body = args.map(([name, value]) => `<${name}>${escapeXml(value)}</${name}>`).join("");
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
  return end < 0 ? undefined : unescapeXml(xml.slice(from, end));
}

// ---- requests

function speakerUrl(config) {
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

function volumeParam(params) {
  const value = params.level;
  if (value === undefined || value === null || value === "") return DEFAULT_VOLUME;
  const number = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error("level must be a number");
  return Math.min(100, Math.max(0, Math.round(number)));
}

// ---- lifecycle

function create(ctx) {
  let poll = null;
  let polling = false;
  let last = null; // the last [transportState, volume, muted] reported

  // One SOAP call; the reply text.
  async function call(service, action, args) {
    const abort = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
    try {
      const response = await fetch(speakerUrl(ctx.config) + service.path, {
        method: "POST",
        headers: { "Content-Type": 'text/xml; charset="utf-8"', SOAPACTION: `"${service.type}#${action}"` },
        body: envelope(service, action, [["InstanceID", 0], ...args]),
        signal: abort.signal,
      });
      const text = (await readCapped(response)).toString("utf8");
      if (!response.ok) {
        const description = tagText(text, "errorDescription");
        throw new Error(`${action} failed: HTTP ${response.status} - ${description !== undefined ? description : text.slice(0, 200)}`);
      }
      return text;
    } finally {
      timer.cancel();
    }
  }

  async function pollStatus() {
    if (polling) return; // the last poll is still waiting for the speaker
    polling = true;
    try {
      const [transport, volume, mute] = await Promise.all([
        call(AV_TRANSPORT, "GetTransportInfo", []),
        call(RENDERING, "GetVolume", [["Channel", "Master"]]),
        call(RENDERING, "GetMute", [["Channel", "Master"]]),
      ]);
      const transportState = tagText(transport, "CurrentTransportState") || "STOPPED";
      const level = Number(tagText(volume, "CurrentVolume"));
      const current = [transportState, Number.isFinite(level) ? level : 0, tagText(mute, "CurrentMute") === "1"];
      if (last && current.every((value, i) => value === last[i])) return;
      last = current;
      ctx.setState("media.on", current[0] === "PLAYING");
      ctx.setState("media.level", current[1]);
      ctx.setState("media.transportState", current[0]);
      ctx.setState("media.muted", current[2]);
      ctx.emitEvent("stateChanged", { transportState: current[0], volume: current[1] });
    } catch (e) {
      ctx.log("status poll failed: " + failureText(e));
    } finally {
      polling = false;
    }
  }

  function onCall(id, service, action, argsOf, pollAfter) {
    ctx.onAction(id, async (params) => {
      try {
        await call(service, action, argsOf(params));
        if (pollAfter) pollStatus();
      } catch (e) {
        ctx.log(id + " failed: " + failureText(e));
      }
    });
  }

  onCall("play", AV_TRANSPORT, "Play", () => [["Speed", 1]], true);
  onCall("pause", AV_TRANSPORT, "Pause", () => [], true);
  onCall("next", AV_TRANSPORT, "Next", () => [], false);
  onCall("previous", AV_TRANSPORT, "Previous", () => [], false);
  onCall("setVolume", RENDERING, "SetVolume", (params) => [["Channel", "Master"], ["DesiredVolume", volumeParam(params)]], true);
  onCall("mute", RENDERING, "SetMute", () => [["Channel", "Master"], ["DesiredMute", 1]], true);
  onCall("unmute", RENDERING, "SetMute", () => [["Channel", "Master"], ["DesiredMute", 0]], true);

  return {
    onConnect() {
      last = null;
      const setting = Number(ctx.config.settings && ctx.config.settings.pollIntervalMs);
      const interval = Number.isFinite(setting) && setting > 0 ? Math.max(MIN_POLL_MS, setting) : DEFAULT_POLL_MS;
      let address = "";
      try {
        address = speakerUrl(ctx.config);
      } catch (e) {
        address = failureText(e);
      }
      ctx.log("Polling " + address);
      pollStatus();
      poll = ctx.clock.every(interval, pollStatus);
    },
    onDisconnect() {
      if (poll) poll.cancel();
      poll = null;
    },
  };
}

module.exports = { create };
