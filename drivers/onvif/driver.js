"use strict";
// ONVIF cameras: SOAP 1.2 calls to the media service (the RTSP address of a profile) and the PTZ
// service (move, stop, presets) at their usual fixed paths. With a user name, every call carries
// a fresh WS-Security UsernameToken with a password digest, so the password never travels.

const crypto = require("crypto");

const DEFAULT_PORT = 80;
const REQUEST_TIMEOUT_MS = 10000;
const MAX_REPLY_BYTES = 256 * 1024;
const FAULT_TEXT_CHARS = 300;
const DEVICE_PATH = "/onvif/device_service";
const MEDIA_PATH = "/onvif/media_service";
const PTZ_PATH = "/onvif/ptz_service";

const SOAP_ENV = "http://www.w3.org/2003/05/soap-envelope";
const WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
const WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
const PASSWORD_DIGEST = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
const BASE64_BINARY = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";
const MEDIA_NS = "http://www.onvif.org/ver10/media/wsdl";
const SCHEMA_NS = "http://www.onvif.org/ver10/schema";
const PTZ_NS = "http://www.onvif.org/ver20/ptz/wsdl";
const NONCE_BYTES = 16;

// ---- envelopes

function escapeXml(text) {
  return String(text).replace(/[<>&'"]/g, (c) => ({ "<": "&lt;", ">": "&gt;", "&": "&amp;", "'": "&apos;", '"': "&quot;" })[c]);
}

function unescapeXml(text) {
  return text.replace(/&(lt|gt|amp|apos|quot);/g, (_, name) => ({ lt: "<", gt: ">", amp: "&", apos: "'", quot: '"' })[name]);
}

// UsernameToken Profile 1.0: digest = base64(SHA-1(nonce bytes + created + password)).
function securityHeader(username, password) {
  const nonce = crypto.randomBytes(NONCE_BYTES);
  const created = new Date().toISOString();
  const digest = crypto
    .createHash("sha1")
    .update(Buffer.concat([nonce, Buffer.from(created, "utf8"), Buffer.from(password, "utf8")]))
    .digest("base64");
  return (
    `<Security s:mustUnderstand="1" xmlns="${WSSE}"><UsernameToken>` +
    `<Username>${escapeXml(username)}</Username>` +
    `<Password Type="${PASSWORD_DIGEST}">${digest}</Password>` +
    `<Nonce EncodingType="${BASE64_BINARY}">${nonce.toString("base64")}</Nonce>` +
    `<Created xmlns="${WSU}">${created}</Created>` +
    `</UsernameToken></Security>`
  );
}

function envelope(header, body) {
  return `<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="${SOAP_ENV}"><s:Header>${header}</s:Header><s:Body>${body}</s:Body></s:Envelope>`;
}

// The text of the first element of that local name, with any prefix and attributes, or undefined.
function elementText(xml, name) {
  const match = new RegExp(`<(?:[A-Za-z_][\\w.-]*:)?${name}(?:\\s[^>]*)?>([\\s\\S]*?)</(?:[A-Za-z_][\\w.-]*:)?${name}\\s*>`).exec(xml);
  return match ? unescapeXml(match[1].trim()) : undefined;
}

// ---- commands

function getStreamUri(profile) {
  return (
    `<GetStreamUri xmlns="${MEDIA_NS}"><StreamSetup>` +
    `<Stream xmlns="${SCHEMA_NS}">RTP-Unicast</Stream>` +
    `<Transport xmlns="${SCHEMA_NS}"><Protocol>RTSP</Protocol></Transport>` +
    `</StreamSetup><ProfileToken>${escapeXml(profile)}</ProfileToken></GetStreamUri>`
  );
}

function continuousMove(profile, pan, tilt, zoom) {
  return (
    `<ContinuousMove xmlns="${PTZ_NS}"><ProfileToken>${escapeXml(profile)}</ProfileToken><Velocity>` +
    `<PanTilt x="${pan}" y="${tilt}" xmlns="${SCHEMA_NS}"/><Zoom x="${zoom}" xmlns="${SCHEMA_NS}"/>` +
    `</Velocity></ContinuousMove>`
  );
}

function stop(profile) {
  return `<Stop xmlns="${PTZ_NS}"><ProfileToken>${escapeXml(profile)}</ProfileToken><PanTilt>true</PanTilt><Zoom>true</Zoom></Stop>`;
}

function gotoPreset(profile, preset) {
  return `<GotoPreset xmlns="${PTZ_NS}"><ProfileToken>${escapeXml(profile)}</ProfileToken><PresetToken>${escapeXml(preset)}</PresetToken></GotoPreset>`;
}

// A speed from -1 to 1; 0 when not given, the nearest end when beyond it.
function speed(params, key) {
  const value = params[key];
  if (value === undefined || value === null || value === "") return 0;
  const number = typeof value === "number" || (typeof value === "string" && value.trim() !== "") ? Number(value) : NaN;
  if (!Number.isFinite(number)) throw new Error(`${key} must be a number from -1 to 1`);
  return Math.min(1, Math.max(-1, number));
}

// ---- requests

function cameraUrl(config) {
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
  const settings = ctx.config.settings || {};
  const text = (value) => (value === undefined || value === null ? "" : String(value));

  // One SOAP call; the reply text.
  async function call(path, body) {
    const username = text(settings.username);
    const header = username ? securityHeader(username, text(settings.password)) : "";
    const abort = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
    try {
      const response = await fetch(cameraUrl(ctx.config) + path, {
        method: "POST",
        headers: { "Content-Type": "application/soap+xml; charset=utf-8" },
        body: envelope(header, body),
        signal: abort.signal,
      });
      const reply = (await readCapped(response)).toString("utf8");
      if (!response.ok) throw new Error(`ONVIF SOAP fault (HTTP ${response.status}): ${reply.slice(0, FAULT_TEXT_CHARS)}`);
      return reply;
    } finally {
      timer.cancel();
    }
  }

  function onCall(id, run) {
    ctx.onAction(id, async (params) => {
      try {
        await run(params);
      } catch (e) {
        ctx.log(id + " failed: " + failureText(e));
      }
    });
  }

  onCall("getStreamUri", async () => {
    const uri = elementText(await call(MEDIA_PATH, getStreamUri(text(settings.profileToken))), "Uri");
    if (!uri) throw new Error("the reply holds no Uri");
    ctx.setState("stream.rtspUri", uri);
  });
  onCall("ptzMove", (params) =>
    call(PTZ_PATH, continuousMove(text(settings.profileToken), speed(params, "pan"), speed(params, "tilt"), speed(params, "zoom")))
  );
  onCall("ptzStop", () => call(PTZ_PATH, stop(text(settings.profileToken))));
  onCall("ptzGotoPreset", (params) => {
    const preset = text(params.presetToken) || text(settings.presetToken);
    return call(PTZ_PATH, gotoPreset(text(settings.profileToken), preset));
  });

  return {
    onConnect() {
      let address;
      try {
        address = cameraUrl(ctx.config) + DEVICE_PATH;
      } catch (e) {
        address = "(" + failureText(e) + ")";
      }
      ctx.log("ONVIF driver ready for " + address);
    },
    onDisconnect() {},
  };
}

module.exports = { create };
