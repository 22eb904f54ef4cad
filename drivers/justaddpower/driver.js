"use strict";
// Just Add Power decoders. Flexible Mode: telnet commands ended by CR, replies not read.
// Unified Mode: one JSON command posted to the decoder's HTTP API, which knows only a combined
// audio and video channel.

const TERMINATOR = "\r";
const CHANNEL_PATH = "/cgi-bin/api/command/channel";
const AUDIO_ONLY_IN_FLEXIBLE =
  "setAudioChannel is only available in Flexible Mode (Telnet) - Unified Mode's HTTP API only exposes a single combined channel";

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
    if (telnet) send(`channel -v ${params.channel}`);
    else return postChannel(params.channel);
  });
  ctx.onAction("setAudioChannel", (params) => {
    if (telnet) send(`channel -a ${params.channel}`);
    else ctx.log(AUDIO_ONLY_IN_FLEXIBLE);
  });

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
