"use strict";
// Just Add Power decoders. Flexible Mode: telnet commands ended by CR, replies not read.
// Unified Mode: one JSON command posted to the decoder's HTTP API, which knows only a combined
// audio and video channel.

const TERMINATOR = "\r";
const CHANNEL_PATH = "/cgi-bin/api/command/channel";
const AUDIO_ONLY_IN_FLEXIBLE =
  "setAudioChannel is only available in Flexible Mode (Telnet) - Unified Mode's HTTP API only exposes a single combined channel";

// ---- action parameters: a missing one, or one that is not a number, is refused before anything
// is sent ("NaN" or "undefined" never reach the device), with an error that names it.

function isAbsent(value) {
  return value === undefined || value === null || value === "";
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

function create(ctx) {
  const telnet = ctx.connection; // present only when the instance runs over TCP

  function send(command) {
    telnet.send(command + TERMINATOR);
  }

  async function postChannel(channel) {
    try {
      const response = await fetch(ctx.http.baseUrl + CHANNEL_PATH, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ cmd: "set", channel }),
      });
      if (response.body) response.body.cancel(); // the answer carries nothing we use
      if (!response.ok) throw new Error("HTTP " + response.status);
    } catch (err) {
      ctx.log("setChannel failed: " + (err && err.message ? err.message : String(err)));
    }
  }

  ctx.onAction("setChannel", (params) => {
    const channel = numberParam(params, "channel");
    if (telnet) send(`channel -v ${channel}`);
    else return postChannel(channel);
  });
  ctx.onAction("setAudioChannel", (params) => {
    const channel = numberParam(params, "channel");
    if (telnet) send(`channel -a ${channel}`);
    else ctx.log(AUDIO_ONLY_IN_FLEXIBLE);
  });

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
